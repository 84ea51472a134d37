// The self-signed X.509 endpoint certificate and the Ed25519 primitives of
// an identity, over OpenSSL. Internal to the identity package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brantel::identity::internal {

using Bytes = std::vector<uint8_t>;

// n bytes from OpenSSL's secure random source.
base::Result<Bytes> SecureRandomBytes(size_t n);

// The Ed25519 public key of a 32-byte private key (RFC 8032 seed).
base::Result<std::array<uint8_t, 32>> Ed25519PublicFromSeed(std::span<const uint8_t> seed);
// Pure Ed25519 signature (no pre-hash, no context) by a 32-byte seed.
base::Result<Bytes> Ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message);
// Pure Ed25519 verification; false for any malformed input.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// What an endpoint certificate says. Generate fills the first six; the
// others stay at their defaults there and exist so that tests can write the
// malformed certificates a peer might send.
struct CertificateFields {
  std::string common_name;             // the subject ID (left out when empty)
  std::vector<std::string> dns_names;  // exactly the endpoint server name
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  std::array<uint8_t, 16> serial{};
  std::optional<Bytes> core_digest;    // the extension is left out when absent

  const char* key_usage = "critical,digitalSignature,keyCertSign";  // nullptr: left out
  const char* basic_constraints = "critical,CA:TRUE";               // nullptr: left out
  bool repeat_core_digest = false;     // write the core-digest extension twice
};

// Writes the endpoint certificate, signed by the Ed25519 seed, as DER.
base::Result<Bytes> CreateEndpointCertificate(const CertificateFields& fields, std::span<const uint8_t> seed);

// What the identity checks read from a parsed certificate.
struct ParsedCertificate {
  bool ed25519_key = false;  // the subject public key is an Ed25519 key
  Bytes public_key;          // its raw bytes when it is
  bool has_core_digest = false;
  Bytes core_digest;         // the content of the core-digest extension value
  std::string common_name;   // the last common name of the subject
  std::vector<std::string> dns_names;
};

// Parses DER (the whole input, no trailing bytes, no extension twice) into
// `parsed`, then checks that it is correctly self-signed into `self_signed`:
// a version 3 certificate needs basic constraints, basic constraints must
// mark a CA, a non-empty key usage must include certificate signing, an
// Ed25519 key must pass Ed25519KeyIsValid, and the signature must verify
// with the certificate's own key. `cert` is filled
// only when `parsed` succeeded.
struct CertificateCheck {
  base::Status parsed = base::Ok();
  base::Status self_signed = base::Ok();
  ParsedCertificate cert;
};
// The two roads of the check, without the per-process results below, for
// tests and benchmarks. The general road parses any certificate through
// d2i_X509 and verifies it with X509_verify. The road of the one shape that
// Generate writes (strict DER, an Ed25519 key and signature, only the
// extensions Generate writes) gives the findings only when every check
// passes, and must then find exactly what the general road finds;
// otherwise nullopt, and the general road judges. Uncached is the check as
// CheckEndpointCertificate makes it: the shape's road, else the general.
CertificateCheck CheckEndpointCertificateThroughX509(std::span<const uint8_t> der);
std::optional<CertificateCheck> CheckGeneratedShape(std::span<const uint8_t> der);
CertificateCheck CheckEndpointCertificateUncached(std::span<const uint8_t> der);

// The results are kept per process for up to kCheckedCertificatesKept
// distinct certificates (more than the local and every peer of a full
// state), so a certificate is parsed and verified once.
inline constexpr size_t kCheckedCertificatesKept = 1024;
CertificateCheck CheckEndpointCertificate(std::span<const uint8_t> der);

// Whether the bytes are an Ed25519 public key as key generation makes them
// (base::Ed25519PublicKeyIsValid: 32 bytes, canonical, of neither small nor
// mixed order). The results are kept per process like the certificates'.
bool Ed25519KeyIsValid(std::span<const uint8_t> public_key);

}  // namespace brantel::identity::internal
