// Hybrid proofs: every signed statement carries one Ed25519 and one
// ML-DSA-65 signature by the signer's identity keys, under a context label
// that names the statement and its version. A proof is valid only when both
// verify; there is no single-algorithm mode.
//
// The Ed25519 signature covers the domain-separated message
//   "Brantel identity proof v1" 0x00 context 0x00 message;
// the ML-DSA-65 signature covers the message itself with the context label
// as the FIPS 204 context string.
//
// The functions keep no state and may run on any number of threads; signing
// draws fresh randomness on every call.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"

namespace brantel::identity {

inline constexpr std::string_view kProofPolicy = "classical+pqc-required";
inline constexpr size_t kMaxProofContextSize = 128;
inline constexpr size_t kMaxProofMessageSize = 32768;

struct Signature {
  std::string Algorithm;  // "Ed25519" or "ML-DSA-65"
  std::string KeyID;      // the KeyID of the signer's key of that algorithm
  Bytes SignatureBytes;   // 64 bytes (Ed25519) or 3309 bytes (ML-DSA-65)

  static auto Fields() {
    return std::tuple{codec::Field(1, "algorithm", &Signature::Algorithm),
                      codec::Field(2, "key_id", &Signature::KeyID),
                      codec::Field(3, "bytes", &Signature::SignatureBytes)};
  }
  friend bool operator==(const Signature&, const Signature&) = default;
};

struct ProofSet {
  std::string Policy;   // always "classical+pqc-required"
  std::string Context;  // the context label, 1 to 128 bytes
  std::vector<Signature> Signatures;  // Ed25519 first, ML-DSA-65 second

  static auto Fields() {
    return std::tuple{codec::Field(1, "policy", &ProofSet::Policy),
                      codec::Field(2, "context", &ProofSet::Context),
                      codec::Field(3, "signatures", &ProofSet::Signatures)};
  }
  friend bool operator==(const ProofSet&, const ProofSet&) = default;
};

// Signs `message` (1 to 32768 bytes) under `context` (1 to 128 bytes).
// Errors: those of ValidateSecretsForBundle, as they are (checked first);
// "invalid proof context or message length"; "sign ML-DSA-65 proof: %w".
Result<ProofSet> SignProof(const Bundle& bundle, const Secrets& secrets, std::string_view context,
                           std::span<const uint8_t> message);

// Checks a proof against the public bundle, stopping at the first failure:
//   "invalid proof context or message length"
//   "invalid proof identity: %w" (the bundle's Validate, without a clock
//     check: callers that need the window check it themselves)
//   "proof does not satisfy dual-required policy" (policy, context, count)
//   per signature in list order: "invalid Ed25519 proof",
//     "invalid ML-DSA-65 proof", "unsupported proof algorithm %q"
Status VerifyProof(const Bundle& bundle, std::string_view context, std::span<const uint8_t> message,
                   const ProofSet& proof);

// Whether `secrets` belong to `bundle`. Errors, in order: the bundle's
// Validate (no clock check) as it is; the secrets' Validate as it is;
// "secret certificate does not match identity bundle"; "Ed25519 private key
// does not match identity bundle"; "ML-DSA-65 private key does not match
// identity bundle". Comparisons are constant-time.
Status ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets);

}  // namespace brantel::identity
