#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brantel::base {

namespace {

[[noreturn]] void sha256Failed() {
  std::fputs("brantel: SHA-256 failed\n", stderr);
  std::abort();
}

// SHA-256 is fetched from the provider once: naming the digest at each
// initialisation looks it up again under a lock that every thread shares,
// which costs more than hashing a short text. Never freed: used until exit.
const EVP_MD* sha256Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) sha256Failed();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  // One context per thread, reset by each initialisation.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Sha256Digest d{};
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), sha256Digest(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), d.data(), &len) == 1 && len == d.size();
  if (!ok) sha256Failed();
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
