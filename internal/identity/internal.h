// Package-private parts of identity: the key identifier rule, and the two
// steps of a proof that the tests check on their own.
// Used by the package's sources and tests only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/identity/identity.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {

// The key identifier: lowercase hex of the first 16 bytes of
// SHA-256("brantel/key-id/v1" 0x00 algorithm 0x00 key).
std::string KeyIDFor(std::string_view algorithm, std::span<const uint8_t> key);

// The ML-DSA-65 key pair made from the first 32 bytes of `seed` (FIPS 204
// key generation from xi). `seed` must hold at least 32 bytes, which it
// always does once the secrets have been validated.
pq::MLDSA65KeyPair MLDSAPrivateFromSeed(std::span<const uint8_t> seed);

// The bytes the Ed25519 signature of a proof covers.
Bytes DomainMessage(std::string_view context, std::span<const uint8_t> message);

}  // namespace brantel::identity
