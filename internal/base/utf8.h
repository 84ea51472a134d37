// UTF-8 decoding with the usual strict rules: overlong forms, surrogates and
// code points above U+10FFFF are invalid, and an invalid sequence counts as
// one bad byte so that the caller can escape or replace it and go on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brantel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;  // kRuneError when the sequence is invalid
  std::size_t width = 0;       // bytes consumed; 1 for an invalid byte, 0 at the end
  bool valid = false;          // false for an invalid byte (a real U+FFFD is valid)
};

// Decodes the rune that starts at s[pos]. pos must be < s.size() for a
// non-empty result.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of r (r must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);

}  // namespace brantel::base
