// Identity bundles and secret records from arbitrary bytes: decoding with
// its validation must never crash, and a bundle that is accepted encodes
// again to bytes that decode to the same bundle with the same digests.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/identity/identity.h"
#include "internal/identity/proof.h"

namespace {

[[noreturn]] void Die(const char* what) {
  __builtin_printf("fuzz_identity: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brantel::identity;
  std::span<const uint8_t> in(data, size);
  if (auto b = DecodeBundle(in, std::nullopt)) {
    auto enc = EncodeBundle(*b);
    if (!enc) Die("an accepted bundle does not encode");
    auto again = DecodeBundle(*enc, std::nullopt);
    if (!again || !(*again == *b)) Die("an accepted bundle does not survive encode and decode");
    if (*again->Digest() != *b->Digest() || *again->CoreDigest() != *b->CoreDigest()) Die("digests changed");
    (void)EndpointServerName(*b);
  }
  if (auto s = DecodeSecrets(in)) {
    if (!EncodeSecrets(*s)) Die("accepted secrets do not encode");
  }
  return 0;
}
