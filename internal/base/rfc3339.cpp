/*
 * Converts between Unix time and RFC 3339 text in UTC. Formatting splits an instant into whole
 * seconds, floored toward minus infinity, and a non-negative nanosecond remainder. It then turns
 * the day count into a civil date with CivilFromDays and prints fixed-width fields, and the
 * nanosecond form appends a trimmed fraction. Parsing checks the fixed-position fields,
 * range-checks each against the calendar and reads an optional fraction and a zone designator. It
 * then rebuilds the instant with DaysFromCivil and subtracts the offset.
 */
#include "internal/base/rfc3339.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace brantel::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of a year and January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, doy 306, doe 135080 and era 4,
  // giving 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors toward minus infinity, so negative years land in the era before and yoe stays in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153 * mp + 2) / 5 gives the days before month mp, whose lengths
  // repeat 31, 30, 31, 30, 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  // Shifts day 0 to the start of the March-based year zero, so eras are whole 146097-day blocks;
  // this inverts DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the era's leap days before dividing by 365, so the last day of a leap year still maps
  // to that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the next calendar year of the March-based count.
  return {y + (m <= 2), m, d};
}

// Rounds toward minus infinity, unlike plain division: FloorDiv(-1, 86400) is 0 - 1 = -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole-second part without the zone designator.
std::string FormatSecondsPart(int64_t unix_seconds) {
  // With the floored day, sod stays in 0..86399: -1 gives day -1 and sod 86399, printed as
  // 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(unix_seconds, 86400);
  const int64_t sod = unix_seconds - days * 86400;
  const Civil c = CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600, sod / 60 % 60,
                     sod % 60);
}

std::pair<int64_t, int64_t> SplitNanos(WallTime t) {
  // For ns = -1 this gives secs -1 and remainder 999999999, so the remainder is never negative.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  return {secs, ns - secs * 1'000'000'000};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table needs m in 1..12; ParseRFC3339 checks the month before calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads n decimal digits at text[pos]; -1 when they are not all digits.
int64_t Digits(std::string_view text, std::size_t pos, std::size_t n) {
  // A short text also yields -1, and a sign or space is refused as a non-digit.
  if (pos + n > text.size()) return -1;
  int64_t v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339Seconds(int64_t unix_seconds) { return FormatSecondsPart(unix_seconds) + "Z"; }

// Drops the fraction by flooring, so half a second before the epoch prints as
// 1969-12-31T23:59:59Z.
std::string FormatRFC3339(WallTime t) { return FormatRFC3339Seconds(SplitNanos(t).first); }

std::string FormatRFC3339Nano(WallTime t) {
  auto [secs, nanos] = SplitNanos(t);
  std::string out = FormatSecondsPart(secs);
  if (nanos != 0) {
    // Padded to nine digits before trimming so place values hold: 120000 ns gives "000120000",
    // then ".00012".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("invalid RFC 3339 time {}", Quote(text))); };
  auto range = [&](std::string_view what) {
    return Fail(fmt::format("RFC 3339 time {}: {} out of range", Quote(text), what));
  };
  // Fixed part: YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return invalid();
  const int64_t year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int64_t hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // Each separator is checked at its fixed place. A negative Digits result covers non-digits,
  // including a one-digit month, whose dash lands in a digit position.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return invalid();
  if (month < 1 || month > 12) return range("month");
  // Needs the month already in 1..12; the year decides February, so 2023-02-29 is refused.
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return range("day");
  if (hour > 23) return range("hour");
  if (minute > 59) return range("minute");
  if (second > 59) return range("second");

  std::size_t pos = 19;
  int64_t nanos = 0;
  // Index 19 exists because the length is at least 20.
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return invalid();
    // Scales a short fraction: ".5" reads nanos 5 from one digit and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    // Requires the colon form, so "+0200" is refused here.
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') return invalid();
    if (oh > 23 || om > 59) return range("time zone offset");
    // The offset is positive east of UTC and is subtracted below: 05:04:05+02:00 gives offset 7200
    // and the instant 03:04:05Z.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid();
  }
  // Anything after the zone, such as a trailing space, is refused.
  if (pos != text.size()) return invalid();

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // WallTime counts int64 nanoseconds: about the years 1678 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // kLimit is 9223372035 seconds, so secs * 1000000000 plus at most 999999999 nanoseconds stays
  // within int64.
  if (secs > kLimit || secs < -kLimit) return range("instant");
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace brantel::base
