/*
 * Hashes the given byte spans in order with SHA-256, as if they were one concatenated input,
 * through an OpenSSL digest context, and returns the 32-byte digest.
 */
#include "internal/session/step.h"

#include <openssl/evp.h>

namespace brantel::session {

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(md, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace brantel::session
