// Durations in the notation of flags and messages: "30s", "5m", "1h0m0s",
// "1.5s", "300ms", "-1s", the notation of Go's time.Duration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "0s" for zero; below one second the largest of
// ns, µs, ms that keeps an integer part ("1.5µs", "300ms"); from one second
// on hours, minutes and seconds with a fraction of up to nine digits and no
// trailing zeros ("1h0m0s", "1m2.5s", "1.000000001s").
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers each with an optional fraction and a unit among "ns", "us", "µs"
// (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h" ("1h30m", "-1.5h", ".5s");
// "0" alone is zero.
// Errors: time: invalid duration "X"; time: missing unit in duration "X";
// time: unknown unit "U" in duration "X" (quoted as Go's time package
// quotes: non-ASCII and control bytes as \xHH). Overflow beyond about 292
// years is "invalid duration".
Result<Duration> ParseDuration(std::string_view text);

// Go's Duration.Round: d rounded to the nearest multiple of m, halfway
// values away from zero; m <= 0 returns d unchanged; saturates on overflow.
Duration RoundDuration(Duration d, Duration m);

}  // namespace brantel::base
