// Reference checks shared by both stores.
#include <cstdio>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/keystore/keystore.h"

namespace brantel::keystore {
namespace {

// A character in single quotes with the usual escapes.
std::string QuoteRune(char32_t r) {
  std::string out = "'";
  char buf[16];
  switch (r) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\a': out += "\\a"; break;
    case U'\b': out += "\\b"; break;
    case U'\f': out += "\\f"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    case U'\v': out += "\\v"; break;
    default:
      if (base::IsPrint(r)) {
        base::AppendRune(out, r);
      } else if (r < U' ' || r == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
        out += buf;
      } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
        out += buf;
      }
  }
  out += "'";
  return out;
}

// ASCII only, so any rune that decodes from more than one byte is refused.
bool Allowed(char32_t r) {
  return (r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'.' ||
         r == U'_' || r == U'-';
}

}  // namespace

const base::Error& ErrSecretNotFound() {
  // One static object for the whole process: callers test identity with SameAs, so every return
  // must be this same object.
  static const base::Error err{"secret not found"};
  return err;
}

base::Status ValidateRef(std::string_view ref) {
  // Length is counted in bytes and checked before any character, so 129 '/' gives the length
  // error.
  if (ref.empty() || ref.size() > kMaxRefLength) return base::Fail("invalid secret reference length");
  for (std::size_t i = 0; i < ref.size();) {
    // Decodes the rune starting at i and advances by its width; the first disallowed rune ends the
    // check.
    const base::DecodedRune d = base::DecodeRune(ref, i);
    const char32_t r = d.rune;
    i += d.width;
    if (!Allowed(r)) return base::Fail("invalid character " + QuoteRune(r) + " in secret reference");
  }
  return base::Ok();
}

}  // namespace brantel::keystore
