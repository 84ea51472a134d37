// Unicode simple case folding for names compared ignoring case.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/codec/internal.h"
#include "internal/codec/value.h"

namespace brantel::codec {

namespace {

// Calls fn with the simple case folding of each code point of s; bytes that
// are not valid UTF-8 are passed through as themselves (offset by 0x110000
// so that they never equal a code point).
template <class Fn>
void ForEachFolded(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      uint8_t c = p[i++];
      fn(static_cast<UChar32>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      fn(static_cast<UChar32>(0x110000 + p[start]));
      i = start + 1;
      continue;
    }
    fn(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::vector<UChar32> fa;
  fa.reserve(a.size());
  ForEachFolded(a, [&](UChar32 c) { fa.push_back(c); });
  size_t i = 0;
  bool equal = true;
  ForEachFolded(b, [&](UChar32 c) {
    if (!equal) return;
    if (i >= fa.size() || fa[i] != c) equal = false;
    ++i;
  });
  return equal && i == fa.size();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachFolded(s, [&](UChar32 c) {
    if (c >= 0x110000) {
      // An invalid byte: kept as a marker that no valid text produces.
      out.push_back('\xFF');
      out.push_back(static_cast<char>(c - 0x110000));
      return;
    }
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  });
  return out;
}

}  // namespace brantel::codec
