// RFC 3339 times in UTC, the text form of every time shown or stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

// Wall-clock instants (nanosecond resolution on Linux).
using WallTime = std::chrono::system_clock::time_point;

// "2026-01-02T03:04:05Z": UTC, whole seconds (any fraction is dropped, not
// rounded), like Go's time.RFC3339.
std::string FormatRFC3339(WallTime t);
// The same for Unix seconds; covers years 0000 to 9999 even where a
// nanosecond time point would overflow.
std::string FormatRFC3339Seconds(int64_t unix_seconds);

// UTC with a fraction of up to nine digits, trailing zeros and a bare point
// dropped: "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z" (Go's
// time.RFC3339Nano).
std::string FormatRFC3339Nano(WallTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" and returns the
// instant (the offset applied). Digits beyond nine in the fraction are
// ignored. "T" and "Z" must be upper case; leap seconds are refused.
// Errors: "invalid RFC 3339 time %q", "RFC 3339 time %q: <field> out of
// range" (month, day, hour, minute, second, time zone offset, or the whole
// instant when it does not fit a WallTime).
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace brantel::base
