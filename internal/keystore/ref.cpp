// Reference checks shared by both stores.
#include <unicode/uchar.h>

#include <cstdio>

#include "internal/keystore/keystore.h"

namespace brantel::keystore {
namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one byte and
// decodes to U+FFFD, as a range over a byte string does in the usual
// language rules.
char32_t DecodeRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n = 0;
  char32_t r = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) n = 2, r = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, r = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, r = b0 & 0x07, min = 0x10000;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

bool IsPrintRune(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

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
      if (IsPrintRune(r)) {
        AppendUTF8(out, r);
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

bool Allowed(char32_t r) {
  return (r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'.' ||
         r == U'_' || r == U'-';
}

}  // namespace

const base::Error& ErrSecretNotFound() {
  static const base::Error err{"secret not found"};
  return err;
}

base::Status ValidateRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxRefLength) return base::Fail("invalid secret reference length");
  for (std::size_t i = 0; i < ref.size();) {
    const char32_t r = DecodeRune(ref, i);
    if (!Allowed(r)) return base::Fail("invalid character " + QuoteRune(r) + " in secret reference");
  }
  return base::Ok();
}

}  // namespace brantel::keystore
