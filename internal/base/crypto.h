// The few libcrypto pieces that packages on every layer share: SHA-256 of
// bytes in memory, and ownership of an EVP_PKEY.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace brantel::base {

using Sha256Digest = std::array<uint8_t, 32>;

// The SHA-256 of the parts, one after the other. Hashing memory cannot fail
// short of a broken library, which ends the process.
Sha256Digest Sha256(std::initializer_list<std::span<const uint8_t>> parts);
inline Sha256Digest Sha256(std::span<const uint8_t> data) { return Sha256({data}); }
inline Sha256Digest Sha256(std::string_view text) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
// An owned EVP_PKEY (null or freed with EVP_PKEY_free).
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

}  // namespace brantel::base
