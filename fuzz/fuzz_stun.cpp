// STUN datagrams as any peer or server may send them. A message that
// decodes has the shape IsSTUN tests for (the agent's split of STUN from
// QUIC relies on it), its typed readers stay within it, and our encoding of
// it decodes to the same method, class, id and attributes, with a
// MESSAGE-INTEGRITY and FINGERPRINT that check.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/stun.h"

namespace stun = brantel::transport::icequic::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const bool shaped = stun::IsSTUN(datagram);
  auto m = stun::Decode(datagram);
  if (!m) return 0;
  if (!shaped) std::abort();

  (void)m->XorMappedAddress();
  (void)m->MappedAddress();
  (void)m->Username();
  (void)m->Priority();
  (void)m->IceControlling();
  (void)m->IceControlled();
  (void)m->ErrorCode();
  (void)stun::CheckFingerprint(*m);
  const auto key = stun::ShortTermKey("fuzz-password-0123456789");
  (void)stun::CheckIntegrity(*m, key);

  const auto encoded = stun::Encode(*m, key, true);
  auto back = stun::Decode(encoded);
  if (!back || !stun::IsSTUN(encoded)) std::abort();
  if (back->method != m->method || back->cls != m->cls || back->id != m->id) std::abort();
  if (back->attributes.size() != m->attributes.size()) std::abort();
  for (size_t i = 0; i < m->attributes.size(); ++i)
    if (back->attributes[i].type != m->attributes[i].type || back->attributes[i].value != m->attributes[i].value)
      std::abort();
  if (!stun::CheckIntegrity(*back, key) || !stun::CheckFingerprint(*back)) std::abort();
  return 0;
}
