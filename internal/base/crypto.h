// The few crypto pieces that packages on every layer share: SHA-256 of
// bytes in memory, ownership of an EVP_PKEY, and libsodium's Ed25519
// verification and public key check.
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

// Plain Ed25519 verification (no pre-hash, no context) through libsodium,
// about twice as fast as libcrypto's. It is also stricter: it refuses
// small-order and non-canonical public keys and a small-order R, so what it
// accepts libcrypto accepts too, but not the other way round. False when the
// signature is not 64 bytes or libsodium could not be initialised. Holds no
// shared state once initialised; safe from any thread.
bool Ed25519VerifyStrict(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                         std::span<const uint8_t> signature);
inline bool Ed25519VerifyStrict(std::span<const uint8_t, 32> public_key, std::string_view message,
                                std::string_view signature) {
  return Ed25519VerifyStrict(public_key, {reinterpret_cast<const uint8_t*>(message.data()), message.size()},
                             {reinterpret_cast<const uint8_t*>(signature.data()), signature.size()});
}

// Whether the 32 bytes are an Ed25519 public key as key generation makes
// them: the canonical encoding of a point of the prime-order group
// (libsodium's point check), so neither of small order nor written in a
// non-canonical form. libcrypto's verification takes such keys, and under a
// small-order one a trivial signature holds for any message. Costs about as
// much as most of a signature verification. False when libsodium could not
// be initialised; safe from any thread.
bool Ed25519PublicKeyIsValid(std::span<const uint8_t, 32> public_key);

}  // namespace brantel::base
