/*
 * Formats and parses durations in the notation of Go's time.Duration, and rounds them the same
 * way. FormatDuration fills a fixed buffer from its end backwards: FmtFrac and FmtInt write digits
 * right to left, and unit letters go in front of them. ParseDuration reads an optional sign and
 * then pairs of number and unit. It sums the magnitude in unsigned 64 bits against a cap of 2^63,
 * so the most negative value still fits, and reports errors in Go's wording through TimeQuote.
 * RoundDuration rounds halves away from zero and saturates at the int64 ends.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include "internal/base/internal.h"

namespace brantel::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is the magnitude of the most negative int64, one more than the largest positive, so only a
// negative total may reach it.
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of buf[w]; returns the new w and v / 10^prec.
std::pair<std::size_t, uint64_t> FmtFrac(char* buf, std::size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t FmtInt(char* buf, std::size_t w, uint64_t v) {
  // Zero needs its own branch because the loop below writes nothing for it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The time package's own quoting in its error texts.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Bytes at or above 0x80 and control characters become \xHH, so the error text stays ASCII
    // whatever the input holds.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + TimeQuote(orig)); }

// On an exact, case-sensitive match, returns 1 and sets *unit to nanoseconds per unit; otherwise
// returns 0 and leaves *unit untouched.
int UnitScale(std::string_view u, uint64_t* unit) {
  struct Entry {
    std::string_view name;
    uint64_t value;
  };
  static constexpr Entry kUnits[] = {
      {"ns", kNanosecond},        {"us", kMicrosecond}, {"\xc2\xb5s", kMicrosecond}, {"\xce\xbcs", kMicrosecond},
      {"ms", kMillisecond},       {"s", kSecond},       {"m", kMinute},              {"h", kHour},
  };
  for (const Entry& e : kUnits) {
    if (e.name == u) {
      *unit = e.value;
      return 1;
    }
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  // w moves left from the buffer's end; the longest result, "-2562047h47m16.854775808s", takes 25
  // of the 32 bytes.
  std::size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN workable: its magnitude 2^63 fits uint64 but
  // not int64.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // prec counts the nanosecond digits below the chosen unit: ms keeps 6 as its fraction, µs
    // keeps 3, ns none.
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second on, the nine nanosecond digits become the seconds' fraction. For 62.5 s this
    // writes ".5", then 62 % 60 = 2 seconds and 1 minute, giving "1m2.5s".
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes are written, even as 0, once the whole seconds reach 60, so one hour prints as
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The bare "0", after any sign, is the only number allowed without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 cannot wrap; the check after the digit is added
      // keeps v within 2^63.
      if (v > kMaxAbs / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxAbs) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps precision while it fits, ignores the rest.
    uint64_t f = 0;
    // f holds the kept fraction digits as an integer and scale is 10 to their count: ".004" gives
    // f = 4 and scale = 1000.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once another digit could pass the cap, later digits are consumed but dropped, so excess
        // precision loses digits instead of failing.
        if (f > (kMaxAbs - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxAbs) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      // pre and post together let "5." and ".5" through but refuse a lone ".".
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit: everything up to the next digit or point.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    // The unit runs up to the next digit or point, so "1.5 s" gets " s" as its unit and fails as
    // unknown.
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (!UnitScale(u, &unit)) return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // The integer part is checked before scaling: 3000000h would be about 1.08e19 ns, above 2^63,
    // and fails here.
    if (v > kMaxAbs / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // unit / scale is nanoseconds per kept fraction step, truncated after multiplying: for
      // "1.004s", 4 * (1e9 / 1000) adds 4000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxAbs) return Fail(Invalid(orig));
    }
    // Both total and v are at most 2^63 here, so their sum cannot wrap uint64 before the check.
    total += v;
    if (total > kMaxAbs) return Fail(Invalid(orig));
  }
  // A negative total may use all of 2^63; 0 - 2^63 in uint64 converts to INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  // A positive total must stay below 2^63, which is INT64_MAX + 1.
  if (total > kMaxAbs - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

Duration RoundDuration(Duration d, Duration m) {
  const int64_t dv = d.count(), mv = m.count();
  // m <= 0 returns d unchanged, which also keeps the % below from dividing by zero.
  if (mv <= 0) return d;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Tests 2x < y in unsigned arithmetic; with x < y <= INT64_MAX, x + x cannot wrap.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  // C++ % truncates toward zero, so r takes d's sign and is negated for a negative d.
  int64_t r = dv % mv;
  if (dv < 0) {
    r = -r;
    // Below half, the magnitude r is added back, rounding toward zero: -1499us with m = 1ms gives
    // r = 499us and -1ms.
    if (less_than_half(r, mv)) return Duration(dv + r);
    // d - m + r, checked for overflow and computed so that no step
    // overflows on the way (d - m alone may).
    if (dv >= std::numeric_limits<int64_t>::min() + (mv - r)) return Duration(dv - (mv - r));
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (less_than_half(r, mv)) return Duration(dv - r);
  // Rounds up to the next multiple unless d + (m - r) would pass INT64_MAX, in which case the
  // result saturates.
  if (dv <= std::numeric_limits<int64_t>::max() - (mv - r)) return Duration(dv + (mv - r));
  return Duration(std::numeric_limits<int64_t>::max());
}

}  // namespace brantel::base
