// Durations in the notation of flags and messages: "30s", "5m", "1h0m0s",
// "1.5s", "300ms", "-1s", the notation of Go's time.Duration.
#pragma once

#include <chrono>
#include <string>

namespace brantel::base {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "0s" for zero; below one second the largest of
// ns, µs, ms that keeps an integer part ("1.5µs", "300ms"); from one second
// on hours, minutes and seconds with a fraction of up to nine digits and no
// trailing zeros ("1h0m0s", "1m2.5s", "1.000000001s").
std::string FormatDuration(Duration d);

// Go's Duration.Round: d rounded to the nearest multiple of m, halfway
// values away from zero; m <= 0 returns d unchanged; saturates on overflow.
Duration RoundDuration(Duration d, Duration m);

}  // namespace brantel::base
