// Durations from flags and from peers' messages. Whatever parses must be
// written back in a form that parses to the same value, and rounding must
// stay within one unit of the value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/internal.h"

using brantel::base::Duration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = brantel::base::ParseDuration(text);
  if (!d) return 0;
  const std::string written = brantel::base::FormatDuration(*d);
  auto back = brantel::base::ParseDuration(written);
  if (!back || *back != *d) std::abort();
  for (Duration m : {Duration(1000), Duration(1000000), Duration(1000000000), Duration(60000000000)}) {
    const Duration r = brantel::base::RoundDuration(*d, m);
    const bool saturated = r == Duration::max() || r == Duration::min();
    if (!saturated && (r.count() % m.count() != 0 || (r - *d > m) || (*d - r > m))) std::abort();
  }
  return 0;
}
