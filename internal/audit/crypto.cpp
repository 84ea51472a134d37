// Plain Ed25519 (no pre-hash, no context): signing through
// libcrypto, verification through libsodium.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/audit/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/openssl_error.h"

namespace brantel::audit {
namespace {

// Frees the digest context on every return path of ed25519Sign, including the failures.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdPtr = std::unique_ptr<EVP_MD_CTX, MdFree>;

}  // namespace

// Fills private_key with the 32-byte seed followed by the public key libcrypto derives from it,
// which is the layout Logger keeps.
base::Status ed25519FromSeed(std::string_view seed, std::array<uint8_t, 64>& private_key,
                             std::array<uint8_t, 32>& public_key) {
  // Any other length means a damaged store item, so it gets the text OpenWriterWithStore documents
  // for that case.
  if (seed.size() != 32) return base::Fail("audit key store item is invalid");
  base::PKey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return base::Fail(base::OpenSSLFirstError("derive audit key"));
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 || len != 32)
    return base::Fail(base::OpenSSLFirstError("derive audit key"));
  std::copy(seed.begin(), seed.end(), private_key.begin());
  std::copy(public_key.begin(), public_key.end(), private_key.begin() + 32);
  return base::Ok();
}

base::Result<std::string> ed25519Sign(const std::array<uint8_t, 64>& private_key,
                                      std::string_view message) {
  // Only the seed half is read; libcrypto derives the public half again.
  base::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  MdPtr ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // A null digest and the one-shot EVP_DigestSign give plain Ed25519 over the whole message; any
  // length other than 64 is treated as a failure.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return base::Fail(base::OpenSSLFirstError("sign audit entry"));
  return sig;
}

bool SignatureVerifier::Verify(std::string_view message, std::string_view signature) const {
  // Uses only the public key given at construction, so an entry signed with any other key fails
  // here.
  return base::Ed25519VerifyStrict(public_key_, message, signature);
}

}  // namespace brantel::audit
