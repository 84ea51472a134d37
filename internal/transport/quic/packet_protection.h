// QUIC packet protection (RFC 9001 section 5) with libcrypto, as the
// crypto callbacks ngtcp2 asks its application for: key derivation
// (initial secrets with the version 1 salt, HKDF-Expand-Label), AEAD
// payload protection, header protection masks, key updates, random bytes,
// connection identifiers and path challenges.
//
// The handles ngtcp2 carries around (ngtcp2_crypto_aead, _cipher, _md) all
// point at one static Cipher; the context handles are EVP_CIPHER_CTX
// objects keyed once, owned by ngtcp2 from installation on and freed
// through the delete callbacks.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace brantel::transport::icequic {

using Bytes = std::vector<uint8_t>;

// One TLS 1.3 cipher suite as QUIC uses it.
struct Cipher {
  uint16_t suite = 0;               // 0x1301, 0x1302, 0x1303
  const EVP_CIPHER* aead = nullptr;  // payload (and synthesized TLS record) protection
  const EVP_CIPHER* hp = nullptr;    // header protection
  const EVP_MD* md = nullptr;        // HKDF hash
  size_t key_size = 0;
  bool chacha = false;
  uint64_t max_encryption = 0;           // RFC 9001 section 6.6
  uint64_t max_decryption_failure = 0;
};

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kIvSize = 12;
inline constexpr uint32_t kQuicVersion1 = NGTCP2_PROTO_VER_V1;

// Derives and installs the Initial keys of a connection (client or server
// side) and the Initial crypto context. 0 or NGTCP2_ERR_CALLBACK_FAILURE.
int InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid, bool server);

}  // namespace brantel::transport::icequic
