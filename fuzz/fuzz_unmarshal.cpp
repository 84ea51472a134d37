// Strict decoding of arbitrary bytes into several record shapes and into a
// generic value. Whatever decodes must encode again, and that encoding must
// be a fixed point of decode-then-encode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/records.h"
#include "internal/codec/codec.h"

namespace {

using brantel::codec::Bytes;

[[noreturn]] void Die(const char* what) {
  __builtin_printf("fuzz_unmarshal: %s\n", what);
  std::abort();
}

template <class T>
void Check(std::span<const uint8_t> data) {
  T v{};
  if (!brantel::codec::Unmarshal(data, v)) return;
  auto once = brantel::codec::Marshal(v);
  if (!once) {
    // Fields absent from the input are written in full, which may pass the
    // size limit; nothing else may fail.
    if (once.error().Text().starts_with("encoded document is ")) return;
    Die("a decoded record does not encode");
  }
  T w{};
  if (!brantel::codec::Unmarshal(*once, w)) Die("a canonical encoding does not decode");
  auto twice = brantel::codec::Marshal(w);
  if (!twice || *twice != *once) Die("re-encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Check<brantel::fuzz::Permission>(in);
  Check<brantel::fuzz::Bundle>(in);
  Check<brantel::codec::Value>(in);
  return 0;
}
