/*
 * Wraps PQClean's ML-DSA-65 and ML-KEM-768 code with length and encoding checks and with buffers
 * that wipe their secrets. Randomness that the PQClean code draws through PQCLEAN_randombytes
 * comes from RAND_bytes, except while a ScopedFixedRandomness on the same thread supplies exact
 * bytes. That lets seeded key generation and caller-chosen signing randomness pass through code
 * that draws its own. Public functions check their inputs first, then call the PQClean entry point
 * into freshly sized output buffers. Secret outputs are held in SecretBytes, which wipes on
 * destruction and before being overwritten.
 */
#include "third_party/pqclean/pq.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The PQClean entry points we use. They are declared here rather than by
// including the upstream headers, whose file names (api.h, params.h) are the
// same for both schemes.
extern "C" {
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(uint8_t* pk, uint8_t* sk);
// siglen receives the length actually written, and SignNow requires it to equal
// kMLDSA65SignatureSize.
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(uint8_t* sig, size_t* siglen, const uint8_t* m,
                                                     size_t mlen, const uint8_t* ctx, size_t ctxlen,
                                                     const uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(const uint8_t* sig, size_t siglen, const uint8_t* m,
                                                  size_t mlen, const uint8_t* ctx, size_t ctxlen,
                                                  const uint8_t* pk);
// The _derand variants take their randomness as an argument, so the ML-KEM paths never need a
// fixed-randomness scope.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                  const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);

// The randomness source of the PQClean code. It cannot report failure, so a
// failing RNG ends the process rather than yield predictable keys.
int PQCLEAN_randombytes(uint8_t* output, size_t n);
}

namespace brantel::pq {
namespace {

// While set on this thread, PQCLEAN_randombytes hands out these bytes
// instead of fresh randomness. Used to feed a seed or fixed signing
// randomness through code that draws it itself; the call sites know exactly
// how many bytes the code draws, and any other request is a bug.
struct FixedRandomness {
  // The next unread fixed byte; PQCLEAN_randombytes advances it as bytes are consumed.
  const uint8_t* data = nullptr;
  // Fixed bytes still unread; it must reach exactly 0 before the scope ends.
  size_t size = 0;
};
// Being thread_local, a scope on one thread never feeds draws made on another; the pointer names
// the innermost active scope.
thread_local FixedRandomness* fixed_randomness = nullptr;

class ScopedFixedRandomness {
 public:
  // Saves any outer scope so that nesting restores it on exit. Only the pointer to bytes is kept,
  // so the caller's buffer must outlive this object.
  explicit ScopedFixedRandomness(std::span<const uint8_t> bytes) : saved_(fixed_randomness) {
    state_.data = bytes.data();
    state_.size = bytes.size();
    fixed_randomness = &state_;
  }
  ~ScopedFixedRandomness() {
    // Leftover bytes mean the wrapped call drew fewer than expected, so its output is not the one
    // the given bytes define, and the process aborts instead of returning it.
    if (state_.size != 0) {
      std::fputs("brantel: fixed post-quantum randomness was not consumed\n", stderr);
      std::abort();
    }
    fixed_randomness = saved_;
  }
  ScopedFixedRandomness(const ScopedFixedRandomness&) = delete;
  ScopedFixedRandomness& operator=(const ScopedFixedRandomness&) = delete;

 private:
  FixedRandomness state_;
  FixedRandomness* saved_;
};

// Callers use the filled buffer directly as key, seed or signing material, so a failure aborts
// rather than leaving the buffer unfilled; n == 0 returns before RAND_bytes is called.
void SecureRandom(uint8_t* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("brantel: the secure random source failed\n", stderr);
    std::abort();
  }
}

// Both signing entry points run this before opening any fixed-randomness scope. A rejected input
// therefore returns an error instead of leaving the 32 bytes unconsumed and aborting.
base::Status CheckMLDSAInputs(std::span<const uint8_t> secret_key, std::string_view context) {
  if (secret_key.size() != kMLDSA65SecretKeySize)
    return base::Fail("ML-DSA-65 secret key must be 4032 bytes");
  if (context.size() > kMLDSAMaxContextSize) return base::Fail("ML-DSA-65 context is longer than 255 bytes");
  return base::Ok();
}

// Assumes CheckMLDSAInputs passed. The PQClean call draws its signing randomness through
// PQCLEAN_randombytes, so the signature is hedged or fixed depending on whether a scope is active
// on this thread.
base::Result<Bytes> SignNow(std::span<const uint8_t> secret_key, std::span<const uint8_t> message,
                            std::string_view context) {
  Bytes sig(kMLDSA65SignatureSize);
  size_t len = 0;
  int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(
      sig.data(), &len, message.data(), message.size(), reinterpret_cast<const uint8_t*>(context.data()),
      context.size(), secret_key.data());
  if (rc != 0 || len != kMLDSA65SignatureSize) return base::Fail("ML-DSA-65 signing failed");
  return sig;
}

// m must point to kMLKEM768MessageSize readable bytes. The key is checked first, so a malformed
// key is refused before any encapsulation work.
base::Result<MLKEM768Encapsulation> EncapsulateWith(std::span<const uint8_t> ek, const uint8_t* m) {
  if (auto st = MLKEM768CheckEncapsulationKey(ek); !st) return std::unexpected(st.error());
  MLKEM768Encapsulation out{Bytes(kMLKEM768CiphertextSize), SecretBytes(kMLKEM768SharedSecretSize)};
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(out.ciphertext.data(), out.shared_secret.data(), ek.data(),
                                                   m) != 0)
    return base::Fail("ML-KEM-768 encapsulation failed");
  return out;
}

}  // namespace
}  // namespace brantel::pq

// Consumes fixed bytes front to back. For example, a 32-byte scope and a 32-byte request copy all
// 32 bytes and leave size 0, which satisfies the scope's destructor; a 33-byte request would abort
// instead.
extern "C" int PQCLEAN_randombytes(uint8_t* output, size_t n) {
  using brantel::pq::fixed_randomness;
  if (fixed_randomness != nullptr) {
    if (n > fixed_randomness->size) {
      std::fputs("brantel: post-quantum code drew more fixed randomness than given\n", stderr);
      std::abort();
    }
    std::memcpy(output, fixed_randomness->data, n);
    fixed_randomness->data += n;
    fixed_randomness->size -= n;
    return 0;
  }
  brantel::pq::SecureRandom(output, n);
  return 0;
}

namespace brantel::pq {

// Wipes the old contents before copying over them, so the replaced secret does not stay in memory
// that the vector may free or reuse.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    Wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// Clearing the source leaves it empty, so its destructor has nothing to wipe and the buffer is
// owned here alone.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

// OPENSSL_cleanse is used because a plain memset before destruction may be removed by the compiler
// as a dead store.
void SecretBytes::Wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// The inner block ends before the return, so the scope's destructor confirms that the whole seed
// was consumed before kp is handed out.
MLDSA65KeyPair MLDSA65KeyFromSeed(std::span<const uint8_t, kMLDSA65SeedSize> seed) {
  MLDSA65KeyPair kp{Bytes(kMLDSA65PublicKeySize), SecretBytes(kMLDSA65SecretKeySize)};
  {
    // Key generation draws exactly the 32-byte seed xi.
    ScopedFixedRandomness fixed(seed);
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(kp.public_key.data(), kp.secret_key.data());
  }
  return kp;
}

base::Result<Bytes> MLDSA65Sign(std::span<const uint8_t> secret_key, std::span<const uint8_t> message,
                                std::string_view context) {
  if (auto st = CheckMLDSAInputs(secret_key, context); !st) return std::unexpected(st.error());
  return SignNow(secret_key, message, context);
}

base::Result<Bytes> MLDSA65SignWithRandomness(std::span<const uint8_t> secret_key,
                                              std::span<const uint8_t> message, std::string_view context,
                                              std::span<const uint8_t, kMLDSA65RandomSize> rnd) {
  if (auto st = CheckMLDSAInputs(secret_key, context); !st) return std::unexpected(st.error());
  // Signing draws exactly the 32-byte randomness rnd.
  ScopedFixedRandomness fixed(rnd);
  return SignNow(secret_key, message, context);
}

bool MLDSA65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::string_view context, std::span<const uint8_t> signature) {
  // Wrong lengths and contexts that are too long give false rather than an error, so a malformed
  // input looks the same to the caller as a signature that fails.
  if (public_key.size() != kMLDSA65PublicKeySize || signature.size() != kMLDSA65SignatureSize ||
      context.size() > kMLDSAMaxContextSize)
    return false;
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(
             signature.data(), signature.size(), message.data(), message.size(),
             reinterpret_cast<const uint8_t*>(context.data()), context.size(), public_key.data()) == 0;
}

// The 64 bytes are passed straight through as d || z. No scope is needed because the _derand entry
// point takes them as an argument.
MLKEM768KeyPair MLKEM768KeyFromSeed(std::span<const uint8_t, kMLKEM768SeedSize> d_z) {
  MLKEM768KeyPair kp{Bytes(kMLKEM768EncapsulationKeySize), SecretBytes(kMLKEM768DecapsulationKeySize)};
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(kp.encapsulation_key.data(), kp.decapsulation_key.data(),
                                                   d_z.data());
  return kp;
}

MLKEM768KeyPair MLKEM768GenerateKey() {
  // Holding the seed in SecretBytes means it is wiped once the key pair has been derived.
  SecretBytes seed(kMLKEM768SeedSize);
  SecureRandom(seed.data(), seed.size());
  return MLKEM768KeyFromSeed(std::span<const uint8_t, kMLKEM768SeedSize>(seed.data(), kMLKEM768SeedSize));
}

base::Status MLKEM768CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kMLKEM768EncapsulationKeySize)
    return base::Fail("ML-KEM-768 encapsulation key must be 1184 bytes");
  // The first 3 * 384 bytes hold 768 coefficients of 12 bits, two per three
  // bytes; the last 32 bytes are the matrix seed rho.
  constexpr size_t kPolyBytes = 3 * 384;
  constexpr unsigned kQ = 3329;
  // Each 3-byte group packs two 12-bit values in little-endian order. For example, bytes 0x01 0x23
  // 0x45 give a = 0x01 | (0x3 << 8) = 0x301 and b = 0x2 | (0x45 << 4) = 0x452, and both are below
  // q.
  for (size_t i = 0; i < kPolyBytes; i += 3) {
    unsigned a = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    unsigned b = (ek[i + 1] >> 4) | (static_cast<unsigned>(ek[i + 2]) << 4);
    if (a >= kQ || b >= kQ) return base::Fail("ML-KEM-768 encapsulation key is not a valid encoding");
  }
  return base::Ok();
}

base::Result<MLKEM768Encapsulation> MLKEM768Encapsulate(std::span<const uint8_t> encapsulation_key) {
  // m is held in SecretBytes so it is wiped after use, because the shared secret is derived from
  // it.
  SecretBytes m(kMLKEM768MessageSize);
  SecureRandom(m.data(), m.size());
  return EncapsulateWith(encapsulation_key, m.data());
}

base::Result<MLKEM768Encapsulation> MLKEM768EncapsulateWithRandomness(
    std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, kMLKEM768MessageSize> m) {
  return EncapsulateWith(encapsulation_key, m.data());
}

// Checks both lengths, then recomputes SHA3-256 over the embedded encapsulation key and compares
// it with the stored hash, and only after that calls the PQClean decapsulation.
base::Result<SecretBytes> MLKEM768Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  if (ct.size() != kMLKEM768CiphertextSize) return base::Fail("ML-KEM-768 ciphertext must be 1088 bytes");
  if (dk.size() != kMLKEM768DecapsulationKeySize)
    return base::Fail("ML-KEM-768 decapsulation key must be 2400 bytes");
  // dk = dk_pke (1152) || ek (1184) || H(ek) (32) || z (32).
  constexpr size_t kEKOffset = 1152;
  // kHashOffset = 1152 + 1184 = 2336, so the hash fills bytes 2336..2367 and z the last 32 bytes,
  // ending at 2400.
  constexpr size_t kHashOffset = kEKOffset + kMLKEM768EncapsulationKeySize;
  uint8_t hash[32];
  unsigned hash_len = 0;
  if (EVP_Digest(dk.data() + kEKOffset, kMLKEM768EncapsulationKeySize, hash, &hash_len, EVP_sha3_256(),
                 nullptr) != 1 ||
      hash_len != sizeof hash) {
    // Clears OpenSSL's error queue so this failure does not show up in an unrelated later error
    // check.
    ERR_clear_error();
    return base::Fail("ML-KEM-768 decapsulation key check failed");
  }
  // CRYPTO_memcmp takes the same time whatever the contents, so the timing does not show how many
  // hash bytes matched.
  if (CRYPTO_memcmp(hash, dk.data() + kHashOffset, sizeof hash) != 0)
    return base::Fail("ML-KEM-768 decapsulation key is inconsistent");
  SecretBytes ss(kMLKEM768SharedSecretSize);
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss.data(), ct.data(), dk.data()) != 0)
    return base::Fail("ML-KEM-768 decapsulation failed");
  return ss;
}

}  // namespace brantel::pq
