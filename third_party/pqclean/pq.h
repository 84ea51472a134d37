// ML-DSA-65 (FIPS 204) and ML-KEM-768 (FIPS 203) over PQClean's portable
// code.
//
// Randomness comes from OpenSSL's RAND_bytes; the process aborts if the RNG
// fails, because the underlying code cannot report it. Every function is
// safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brantel::pq {

using Bytes = std::vector<uint8_t>;

// Byte vector for secret material: wiped when destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  // Copies out into an ordinary vector (for callers that store the value).
  Bytes Copy() const { return bytes_; }

 private:
  void Wipe();
  Bytes bytes_;
};

// ---- ML-DSA-65 ----
inline constexpr size_t kMLDSA65SeedSize = 32;
inline constexpr size_t kMLDSA65PublicKeySize = 1952;
inline constexpr size_t kMLDSA65SecretKeySize = 4032;
inline constexpr size_t kMLDSA65SignatureSize = 3309;
inline constexpr size_t kMLDSA65RandomSize = 32;
inline constexpr size_t kMLDSAMaxContextSize = 255;

struct MLDSA65KeyPair {
  Bytes public_key;         // 1952 bytes
  SecretBytes secret_key;   // 4032 bytes
};

// FIPS 204 ML-DSA.KeyGen_internal from the 32-byte seed xi.
MLDSA65KeyPair MLDSA65KeyFromSeed(std::span<const uint8_t, kMLDSA65SeedSize> seed);

// Hedged FIPS 204 ML-DSA.Sign: fresh 32-byte randomness per call, `context`
// as the context string (at most 255 bytes). Fails on a secret key of the
// wrong length or a context that is too long.
base::Result<Bytes> MLDSA65Sign(std::span<const uint8_t> secret_key, std::span<const uint8_t> message,
                                std::string_view context);

// The same with the 32-byte randomness given by the caller (known-answer
// tests and cross-checks; all-zero randomness gives the deterministic
// variant).
base::Result<Bytes> MLDSA65SignWithRandomness(std::span<const uint8_t> secret_key,
                                              std::span<const uint8_t> message, std::string_view context,
                                              std::span<const uint8_t, kMLDSA65RandomSize> rnd);

// FIPS 204 ML-DSA.Verify with `context` as the context string. False for a
// key or signature of the wrong length, a context over 255 bytes, or a
// signature that does not verify.
bool MLDSA65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::string_view context, std::span<const uint8_t> signature);

// ---- ML-KEM-768 ----
inline constexpr size_t kMLKEM768SeedSize = 64;  // d || z
inline constexpr size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;
inline constexpr size_t kMLKEM768SharedSecretSize = 32;
inline constexpr size_t kMLKEM768MessageSize = 32;  // the encapsulation randomness m

struct MLKEM768KeyPair {
  Bytes encapsulation_key;          // 1184 bytes
  SecretBytes decapsulation_key;    // 2400 bytes
};

struct MLKEM768Encapsulation {
  Bytes ciphertext;            // 1088 bytes
  SecretBytes shared_secret;   // 32 bytes
};

// FIPS 203 ML-KEM.KeyGen_internal(d, z) from the 64 bytes d || z.
MLKEM768KeyPair MLKEM768KeyFromSeed(std::span<const uint8_t, kMLKEM768SeedSize> d_z);
// A key pair from 64 fresh random bytes.
MLKEM768KeyPair MLKEM768GenerateKey();

// FIPS 203 encapsulation-key check: 1184 bytes and every encoded
// coefficient below q = 3329 (ByteEncode12(ByteDecode12(ek)) == ek).
base::Status MLKEM768CheckEncapsulationKey(std::span<const uint8_t> encapsulation_key);

// FIPS 203 ML-KEM.Encaps after the encapsulation-key check.
base::Result<MLKEM768Encapsulation> MLKEM768Encapsulate(std::span<const uint8_t> encapsulation_key);
// The same with the 32-byte randomness m given by the caller (tests).
base::Result<MLKEM768Encapsulation> MLKEM768EncapsulateWithRandomness(
    std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, kMLKEM768MessageSize> m);

// FIPS 203 ML-KEM.Decaps after the input checks: ciphertext and key of the
// right lengths, and the hash of the embedded encapsulation key matching.
// A ciphertext that does not decrypt gives the implicit-rejection secret,
// as the standard requires.
base::Result<SecretBytes> MLKEM768Decapsulate(std::span<const uint8_t> decapsulation_key,
                                              std::span<const uint8_t> ciphertext);

}  // namespace brantel::pq
