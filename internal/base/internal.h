// Package-private parts of base: the duration parser behind the flags and
// the canonical check of an IP:port text.
// Used by the package's sources and tests only.
#pragma once

#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace brantel::base {

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers each with an optional fraction and a unit among "ns", "us", "µs"
// (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h" ("1h30m", "-1.5h", ".5s");
// "0" alone is zero.
// Errors: time: invalid duration "X"; time: missing unit in duration "X";
// time: unknown unit "U" in duration "X" (quoted as Go's time package
// quotes: non-ASCII and control bytes as \xHH). Overflow beyond about 292
// years is "invalid duration".
Result<Duration> ParseDuration(std::string_view text);

// Parses and prints back the same bytes.
bool CanonicalAddrPort(std::string_view text);

}  // namespace brantel::base
