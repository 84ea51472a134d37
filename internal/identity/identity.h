// The hybrid identity of every party, Admin or Agent.
//
// The public half, Bundle, names the party and carries exactly one Ed25519
// and one ML-DSA-65 key, a validity window and a self-signed X.509 endpoint
// certificate whose private extension binds the Ed25519 key to every other
// field of the bundle. The private half, Secrets, holds the two private keys
// (the ML-DSA-65 key as its 32-byte seed) and the certificate; it lives only
// in the key store and has no JSON form.
//
// Every function keeps no state and may run on any number of threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/rfc3339.h"
#include "internal/codec/codec.h"

namespace brantel::identity {

using base::Error;
using base::Result;
using base::Status;
using Bytes = std::vector<uint8_t>;
using Digest32 = std::array<uint8_t, 32>;

// A point in wall-clock time, or std::nullopt for the empty time. Where a
// check takes the empty time it skips the clock comparison (and never reads
// the clock).
using base::WallTime;
using OptionalTime = std::optional<WallTime>;

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleAgent = "agent";

inline constexpr std::string_view kFamilyClassical = "classical";
inline constexpr std::string_view kFamilyPostQuantum = "post-quantum";
inline constexpr std::string_view kAlgorithmEd25519 = "Ed25519";
inline constexpr std::string_view kAlgorithmMLDSA65 = "ML-DSA-65";
inline constexpr std::string_view kPurposeIdentitySigning = "identity-signing";

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kMLDSA65PublicKeySize = 1952;
inline constexpr size_t kMLDSA65SeedSize = 32;
inline constexpr size_t kMLDSA65SignatureSize = 3309;

// The certificate extension that carries the bundle's CoreDigest.
inline constexpr std::string_view kCoreDigestExtensionOID = "1.3.6.1.4.1.57264.1.1";
// The product label of every endpoint server name: "<hash>.<role>.brantel.invalid".
inline constexpr std::string_view kEndpointServerNameSuffix = "brantel.invalid";

struct PublicKey {
  std::string Family;
  std::string Algorithm;
  std::string Purpose;
  std::string KeyID;
  Bytes KeyBytes;

  static auto Fields() {
    return std::tuple{codec::Field(1, "family", &PublicKey::Family),
                      codec::Field(2, "algorithm", &PublicKey::Algorithm),
                      codec::Field(3, "purpose", &PublicKey::Purpose),
                      codec::Field(4, "key_id", &PublicKey::KeyID),
                      codec::Field(5, "bytes", &PublicKey::KeyBytes)};
  }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Bundle {
  uint16_t Version = 0;
  std::string SubjectID;
  std::string Role;
  std::string Namespace;
  std::string DeviceInstanceID;
  std::string KeysetID;
  uint64_t KeysetEpoch = 0;
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;
  std::vector<PublicKey> Keys;
  Bytes CertificateDER;

  // Every field but the certificate: what the certificate binds (its
  // CoreDigest is over these alone).
  static auto CoreFields() {
    return std::tuple{codec::Field(1, "version", &Bundle::Version),
                      codec::Field(2, "subject_id", &Bundle::SubjectID),
                      codec::Field(3, "role", &Bundle::Role),
                      codec::Field(4, "namespace", &Bundle::Namespace),
                      codec::Field(5, "device_instance_id", &Bundle::DeviceInstanceID),
                      codec::Field(6, "keyset_id", &Bundle::KeysetID),
                      codec::Field(7, "keyset_epoch", &Bundle::KeysetEpoch),
                      codec::Field(8, "not_before_unix", &Bundle::NotBeforeUnix),
                      codec::Field(9, "not_after_unix", &Bundle::NotAfterUnix),
                      codec::Field(10, "keys", &Bundle::Keys)};
  }
  static auto Fields() {
    return std::tuple_cat(CoreFields(), std::tuple{codec::Field(11, "certificate_der", &Bundle::CertificateDER)});
  }
  friend bool operator==(const Bundle&, const Bundle&) = default;

  // The checks of a bundle in their fixed order, stopping at the first
  // failure; with the empty time the validity window is not compared with
  // the clock. Errors (in check order):
  //   "unsupported identity bundle version %d"
  //   "invalid identity role %q"
  //   "invalid subject or namespace length"
  //   "missing device instance or keyset identity"
  //   "identity bundle must contain exactly two identity keys, got %d"
  //   "invalid Ed25519 identity key"
  //   "invalid ML-DSA-65 identity key"
  //   "invalid identity validity interval"
  //   "identity bundle is outside its validity interval"
  //   "parse endpoint certificate: %w"
  //   "endpoint certificate is not correctly self-signed: %w"
  //   "endpoint certificate public key does not match bundle Ed25519 key"
  //   an encoding error of CoreDigest, as it is
  //   "endpoint certificate is not bound to the complete identity core"
  //   "endpoint certificate subject does not match identity bundle"
  Status Validate(OptionalTime now) const;

  // SHA-256 of the canonical CBOR of fields 1 to 10 (what the certificate
  // binds). Fails only when the encoding fails.
  Result<Digest32> CoreDigest() const;
  // SHA-256 of the canonical CBOR of the whole bundle: the name of a peer
  // everywhere (pairing records, session proofs, hints).
  Result<Digest32> Digest() const;

  // The first key of family "classical", algorithm "Ed25519" (respectively
  // "post-quantum", "ML-DSA-65") and purpose "identity-signing", or nullptr.
  const PublicKey* ClassicalKey() const;
  const PublicKey* PQKey() const;
  const PublicKey* Key(std::string_view family, std::string_view algorithm) const;
};

struct Secrets {
  uint16_t Version = 0;
  Bytes Ed25519;      // 32-byte private key (RFC 8032 seed) || 32-byte public key
  Bytes MLDSA65Seed;  // FIPS 204 key-generation seed xi
  Bytes CertificateDER;

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets(Secrets&&) noexcept = default;
  Secrets& operator=(Secrets&&) noexcept = default;
  ~Secrets();  // wipes the private keys

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &Secrets::Version, codec::kCBOROnly),
                      codec::Field(2, "ed25519", &Secrets::Ed25519, codec::kCBOROnly),
                      codec::Field(3, "mldsa65_seed", &Secrets::MLDSA65Seed, codec::kCBOROnly),
                      codec::Field(4, "certificate_der", &Secrets::CertificateDER, codec::kCBOROnly)};
  }

  // Errors: "invalid or incomplete dual identity secret record" (version,
  // lengths, missing certificate); "Ed25519 secret record is internally
  // inconsistent" (the stored public half is not the one of the seed).
  Status Validate() const;
};

// Makes a new identity. `lifetime` zero means 365 days; the empty `now`
// means the current time. The inputs are checked by the final validation:
// "generated identity is invalid: %w". Other errors: "generate random id:
// %w", "generate Ed25519 key: %w", "generate ML-DSA-65 key: %w", "generate
// certificate serial: %w", "create endpoint certificate: %w".
struct Generated {
  Bundle bundle;
  Secrets secrets;
};
Result<Generated> Generate(std::string_view subject, std::string_view role, std::string_view ns,
                           std::chrono::nanoseconds lifetime, OptionalTime now);

// n bytes from the secure random source as 2n lowercase hexadecimal
// characters. Error: "generate random id: %w".
Result<std::string> RandomID(size_t n);

// "<24 hex>.<role>.brantel.invalid", from subject, role and device
// instance only. The name the peer's certificate must carry.
std::string EndpointServerName(const Bundle& bundle);

// Marshal of the bundle, without validation.
Result<Bytes> EncodeBundle(const Bundle& bundle);
// Unmarshal, then Validate at `now`; either error as it is.
Result<Bundle> DecodeBundle(std::span<const uint8_t> data, OptionalTime now);
// Validate, then Marshal.
Result<Bytes> EncodeSecrets(const Secrets& secrets);
// Unmarshal, then Validate.
Result<Secrets> DecodeSecrets(std::span<const uint8_t> data);

}  // namespace brantel::identity
