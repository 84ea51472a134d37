/*
 * Checks the RFC 3339 helpers against fixed pairs of Unix times and text. Formatting is compared
 * in all three forms for the same instants, including negative times, a leap day and fractions.
 * Parsing is checked on accepted forms with fractions and offsets and on a round trip through the
 * nanosecond form. Refused inputs are checked against the exact error text expected for each.
 */
#include "internal/base/rfc3339.h"

#include <gtest/gtest.h>

namespace brantel::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds a time point from whole seconds plus a nanosecond part, which may supply the fraction of
// a negative second: At(-1, 999999999) is one nanosecond before the epoch.
WallTime At(int64_t secs, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(RFC3339, Format) {
  struct Case {
    int64_t secs, nanos;
    std::string whole, nano;
  };
  // whole is the truncated form and nano the form that keeps the fraction; a fraction changes only
  // nano.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1767323045, 0, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {1767323045, 500000000, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z"},
      {1767323045, 123456789, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123456789Z"},
      {1767323045, 120000, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.00012Z"},
      {1767323045, 999999999, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {-1, 999999999, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {4102444799, 0, "2099-12-31T23:59:59Z", "2099-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(c.secs, c.nanos)), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(At(c.secs, c.nanos)), c.nano);
    // FormatRFC3339Seconds takes no fraction, so only the whole-second cases can match its output.
    if (c.nanos == 0) {
      EXPECT_EQ(FormatRFC3339Seconds(c.secs), c.whole);
    }
  }
  // Beyond what a nanosecond time point holds.
  EXPECT_EQ(FormatRFC3339Seconds(253402300799), "9999-12-31T23:59:59Z");
  // Year 1 lies outside the nanosecond time point's range, and only the seconds form reaches it.
  EXPECT_EQ(FormatRFC3339Seconds(-62135596800), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParseAccepts) {
  struct Case {
    std::string in;
    int64_t secs, nanos;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045, 0},
      {"2026-01-02T03:04:05.5Z", 1767323045, 500000000},
      {"2026-01-02T03:04:05.123456789Z", 1767323045, 123456789},
      {"2026-01-02T03:04:05.1234567891Z", 1767323045, 123456789},
      {"2026-01-02T05:04:05+02:00", 1767323045, 0},
      {"2026-01-01T23:34:05-03:30", 1767323045, 0},
      {"2026-01-02T03:04:05.000+00:00", 1767323045, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, At(c.secs, c.nanos)) << c.in;
  }
  // Round trip through the nanosecond form.
  WallTime t = At(1767323045, 7);
  // Seven nanoseconds print as ".000000007", so the round trip checks that a fraction's leading
  // zeros are kept.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t);
}

TEST(RFC3339, ParseRefuses) {
  struct Case {
    std::string in, err;
  };
  // Each refusal is checked by its full message: shape errors say "invalid" and quote the text,
  // while range errors name the field.
  const Case cases[] = {
      {"", R"(invalid RFC 3339 time "")"},
      {"2026-01-02", R"(invalid RFC 3339 time "2026-01-02")"},
      {"2026-01-02 03:04:05Z", R"(invalid RFC 3339 time "2026-01-02 03:04:05Z")"},
      {"2026-01-02t03:04:05Z", R"(invalid RFC 3339 time "2026-01-02t03:04:05Z")"},
      {"2026-01-02T03:04:05z", R"(invalid RFC 3339 time "2026-01-02T03:04:05z")"},
      {"2026-01-02T03:04:05", R"(invalid RFC 3339 time "2026-01-02T03:04:05")"},
      {"2026-01-02T03:04:05.Z", R"(invalid RFC 3339 time "2026-01-02T03:04:05.Z")"},
      {"2026-01-02T03:04:05Z ", R"(invalid RFC 3339 time "2026-01-02T03:04:05Z ")"},
      {"2026-01-02T03:04:05+0200", R"(invalid RFC 3339 time "2026-01-02T03:04:05+0200")"},
      {"2026-1-02T03:04:05Z", R"(invalid RFC 3339 time "2026-1-02T03:04:05Z")"},
      {"2026-13-02T03:04:05Z", R"(RFC 3339 time "2026-13-02T03:04:05Z": month out of range)"},
      {"2023-02-29T03:04:05Z", R"(RFC 3339 time "2023-02-29T03:04:05Z": day out of range)"},
      {"2026-04-31T03:04:05Z", R"(RFC 3339 time "2026-04-31T03:04:05Z": day out of range)"},
      {"2026-01-02T24:00:00Z", R"(RFC 3339 time "2026-01-02T24:00:00Z": hour out of range)"},
      {"2026-01-02T03:60:05Z", R"(RFC 3339 time "2026-01-02T03:60:05Z": minute out of range)"},
      {"2016-12-31T23:59:60Z", R"(RFC 3339 time "2016-12-31T23:59:60Z": second out of range)"},
      {"2026-01-02T03:04:05+24:00", R"(RFC 3339 time "2026-01-02T03:04:05+24:00": time zone offset out of range)"},
      {"9999-01-02T03:04:05Z", R"(RFC 3339 time "9999-01-02T03:04:05Z": instant out of range)"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace brantel::base
