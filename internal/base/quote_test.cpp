#include "internal/base/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brantel::base
