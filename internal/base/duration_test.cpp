/*
 * Checks the formatter, the parser and rounding against results written as Go's time package gives
 * them. The cases include the int64 extremes, error texts in which bytes that are not ASCII are
 * escaped, and a round trip from formatted text back to the same count. kMax and kMin are the
 * int64 limits used by the extreme and saturating cases.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include "internal/base/internal.h"

namespace brantel::base {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Expected strings are Go's time.Duration.String output.
TEST(Duration, FormatMatchesGo) {
  // The cases cover each sub-second unit, zero minutes and seconds kept once a larger unit
  // appears, and both int64 ends, where the minimum's magnitude is one more than the maximum's.
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {62500ms, "1m2.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {30s, "30s"},
      {1min, "1m0s"},
      {1h, "1h0m0s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  // The failure message shows the count in nanoseconds, so a failing case can be found.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(Duration, ParseAcceptsWhatGoAccepts) {
  // The inputs cover forms with no integer part (".5s") or no fraction digits ("5.s"), units in
  // any order ("10.5s4m"), fractions longer than the parser keeps, and the exact limits, where the
  // negative side reaches one further.
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12μs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    // ASSERT stops the test before a failed result is dereferenced on the next line.
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), want.count()) << in;
  }
}

TEST(Duration, ParseErrorsMatchGo) {
  // Each error quotes the whole input, sign included; an unknown unit is quoted as well, and bytes
  // that are not ASCII appear as \xHH.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(Duration, FormatParseRoundTrip) {
  // Each formatted value, including both extremes and a one-nanosecond tail, must parse back to
  // exactly the same count.
  for (Duration d : std::initializer_list<Duration>{Duration(1), Duration(999), 1500us, 59999ms, 3601s, Duration(kMax),
                                                    Duration(kMin), -7h - 1ns})
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
}

TEST(Duration, RoundLikeGo) {
  struct Case {
    Duration d, m, want;
  };
  // Halfway values such as 1500us round away from zero for both signs, and an m of zero or less
  // returns d.
  const Case cases[] = {
      {1234567890ns, 1ms, 1235ms},
      {1234499999ns, 1ms, 1234ms},
      {1500us, 1ms, 2ms},
      {-1500us, 1ms, -2ms},
      {-1499us, 1ms, -1ms},
      {400us, 1ms, 0ns},
      {5s, 0ns, 5s},
      {5s, -1ms, 5s},
      {Duration(kMax), 2ns, Duration(kMax)},
      {Duration(kMin), 3ns, Duration(kMin)},
      // Near the ends, rounding away from zero fits although d ± m would not.
      {Duration(-9223372035875247903), 1s, Duration(-9223372036000000000)},
      {Duration(9223372035875247903), 1s, Duration(9223372036000000000)},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count() << " / " << c.m.count();
}

}  // namespace
}  // namespace brantel::base
