#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

namespace brantel::base {
namespace {

// Expected values are what Go's strconv.Quote returns for the same bytes.
TEST(Quote, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                       // invalid byte
      {"\x80z", R"("\x80z")"},                     // lone continuation byte
      {"\xc0\x80", R"("\xc0\x80")"},               // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate
      {"\xe2\x98", R"("\xe2\x98")"},               // truncated sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u263a \u00e9 \u4e16", "\"\u263a \u00e9 \u4e16\""},  // printable kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},        // a real U+FFFD is printable
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301", "\"e\u0301\""},                  // combining mark kept
      {"\u00a0", R"("\u00a0")"},                   // no-break space
      {"\u0085", R"("\u0085")"},                   // C1 control
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},                   // format character
      {"\ufeff", R"("\ufeff")"},
      {"\u0378", R"("\u0378")"},                   // unassigned
      {"\ue000", R"("\ue000")"},                   // private use
      {"\U000E0001", R"("\U000e0001")"},           // format character above the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// What a reader of an escaped line would do: \xHH is the byte HH, any other
// backslash is itself.
std::string unescape(std::string_view s) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(EscapeControls, WritesTerminalControlsAsHexAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"report 2024.txt", "report 2024.txt"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"\x1b[6n", R"(\x1b[6n)"},  // would make the terminal type its answer
      {"a\tb\rc\nbrantel: d", R"(a\x09b\x0dc\x0abrantel: d)"},
      {std::string("\x00\x01\x1f", 3), R"(\x00\x01\x1f)"},
      {"old\x7f", R"(old\x7f)"},
      {"\xc2\x85 \xc2\x9b" "31m \xc2\x80\xc2\x9f", R"(\xc2\x85 \xc2\x9b31m \xc2\x80\xc2\x9f)"},  // C1 as UTF-8
      {"\x9b" "31m \x80", R"(\x9b31m \x80)"},                  // C1 bytes outside UTF-8
      {"\xc1\x9b", "\xc1" R"(\x9b)"},                          // overlong form: the lead byte kept
      {"\xe2\x98", "\xe2" R"(\x98)"},                          // truncated sequence
      {"\xff\xfe \xc3(", "\xff\xfe \xc3("},                    // other invalid bytes kept
      {"\xc2\xa0 \u00e9 \u263a \U0001F600 \u2028", "\xc2\xa0 \u00e9 \u263a \U0001F600 \u2028"},
      // Backslashes are kept, also where they look like an escape (the
      // %q texts of error messages stay as they were).
      {R"(C:\Users\x\new "q" \x1b)", R"(C:\Users\x\new "q" \x1b)"},
      {"\\\x1b", R"(\\x1b)"},
  };
  for (const Case& c : cases) {
    const std::string got = EscapeControls(c.in);
    EXPECT_EQ(got, c.want) << c.want;
    // Without a backslash of its own, the text reads back as it was.
    if (c.in.find('\\') == std::string::npos) {
      EXPECT_EQ(unescape(got), c.in) << c.want;
    }
  }
}

}  // namespace
}  // namespace brantel::base
