// The strict JSON check and the table-driven JSON reader on arbitrary
// bytes. A record read from JSON must write JSON that reads back strictly
// into the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/records.h"
#include "internal/codec/codec.h"
#include "internal/codec/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brantel::codec::JSONMode;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  brantel::fuzz::Bundle b;
  if (brantel::codec::DecodeJSON(in, b, JSONMode::kLenient)) {
    brantel::fuzz::Bundle again;
    if (!brantel::codec::FromJSON(brantel::codec::ToJSON(b), again, JSONMode::kStrict)) std::abort();
    if (brantel::codec::ToJSON(again) != brantel::codec::ToJSON(b)) std::abort();
  }
  if (!brantel::codec::ValidateJSON(in)) return 0;
  brantel::fuzz::Permission p;
  (void)brantel::codec::DecodeJSON(in, p, JSONMode::kStrict);
  return 0;
}
