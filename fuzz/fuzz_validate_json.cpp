// The strict JSON check and the table-driven JSON reader on arbitrary
// bytes.
#include <cstdint>
#include <string_view>

#include "fuzz/records.h"
#include "internal/codec/codec.h"
#include "internal/codec/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  brantel::fuzz::Bundle b;
  (void)brantel::codec::DecodeJSON(in, b, brantel::codec::JSONMode::kLenient);
  if (!brantel::codec::ValidateJSON(in)) return 0;
  brantel::fuzz::Permission p;
  (void)brantel::codec::DecodeJSON(in, p, brantel::codec::JSONMode::kStrict);
  return 0;
}
