/*
 * Escapes text for messages and terminals. Quote decodes one rune at a time and passes valid runes
 * to AppendEscapedRune, writing each invalid byte as \xHH; IsPrint classifies runes by ICU general
 * category; EscapeControls keeps bytes as they are except terminal controls, which it writes byte
 * by byte as \xHH.
 */
#include "internal/base/quote.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace brantel::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Most significant digit first: AppendHex(out, 0x1f, 2) uses shifts 4 and 0 and writes "1f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Quote and backslash come first, since both are printable and would otherwise be copied
  // unescaped.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

void AppendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  AppendHex(out, b, 2);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r > 0x10FFFF) return false;
  // Separators, controls, format characters, private use and unassigned code points are outside
  // these categories, so they are escaped.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // Only one byte is consumed, so the next byte is decoded again: "\xe2\x98" gives two escapes.
    if (!d.valid) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    AppendEscapedRune(out, d.rune);
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) AppendHexByte(out, b);
      else out.push_back(s[i]);
      i += 1;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // A valid rune counts only if it is U+0080 to U+009F; for an invalid decode the first byte
    // itself is tested against 0x80 to 0x9F.
    const bool c1 = d.valid ? d.rune <= 0x9F : b <= 0x9F;
    // A C1 rune has both bytes escaped: U+0085 becomes \xc2\x85.
    for (std::size_t k = 0; k < d.width; ++k) {
      if (c1) AppendHexByte(out, static_cast<unsigned char>(s[i + k]));
      else out.push_back(s[i + k]);
    }
    i += d.width;
  }
  return out;
}

}  // namespace brantel::base
