#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brantel::base {

Sha256Digest Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  Sha256Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, d.data(), &len) == 1 && len == d.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    std::fputs("brantel: SHA-256 failed\n", stderr);
    std::abort();
  }
  return d;
}

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;  // thread-safe, once
  return ready;
}

}  // namespace

// Without libsodium nothing verifies and no key is valid: callers fail closed.
bool Ed25519VerifyStrict(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                         std::span<const uint8_t> signature) {
  return sodiumReady() && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool Ed25519PublicKeyIsValid(std::span<const uint8_t, 32> public_key) {
  return sodiumReady() && crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

}  // namespace brantel::base
