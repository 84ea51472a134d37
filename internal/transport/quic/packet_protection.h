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
#include <string_view>
#include <vector>

#include "internal/base/error.h"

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

// TLS_AES_128_GCM_SHA256, the suite of Initial packets.
const Cipher& InitialCipher();
// The cipher of a TLS 1.3 suite (the low 16 bits of OpenSSL's id), or
// nullptr for suites QUIC cannot use here (CCM).
const Cipher* CipherForSuite(uint16_t suite);
// The ngtcp2 view of a cipher.
ngtcp2_crypto_ctx CryptoContext(const Cipher& cipher);

base::Result<Bytes> HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1): `label` without the
// "tls13 " prefix, an empty context.
base::Result<Bytes> HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                    size_t length);

struct PacketKeys {
  Bytes key;
  Bytes iv;  // 12 bytes
  Bytes hp;
};
// "quic key", "quic iv" and "quic hp" of a packet protection secret.
base::Result<PacketKeys> DerivePacketKeys(const Cipher& cipher, std::span<const uint8_t> secret);

struct InitialSecrets {
  Bytes client;
  Bytes server;
};
// The Initial secrets of QUIC version 1 from the client's first
// Destination Connection ID.
base::Result<InitialSecrets> DeriveInitialSecrets(std::span<const uint8_t> dcid);

// Keyed contexts; on failure nothing is left to free.
base::Result<ngtcp2_crypto_aead_ctx> NewAeadContext(const Cipher& cipher, std::span<const uint8_t> key, bool encrypt);
base::Result<ngtcp2_crypto_cipher_ctx> NewHeaderContext(const Cipher& cipher, std::span<const uint8_t> hp_key);
void FreeAeadContext(ngtcp2_crypto_aead_ctx& ctx);
void FreeHeaderContext(ngtcp2_crypto_cipher_ctx& ctx);

// AEAD with a keyed context, the forms ngtcp2's callbacks take. Seal writes
// the ciphertext and the 16-byte tag to dest; Open returns false when the
// tag does not verify.
bool Seal(uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx, std::span<const uint8_t> plaintext,
          std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
bool Open(uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx, std::span<const uint8_t> ciphertext,
          std::span<const uint8_t> nonce, std::span<const uint8_t> aad);
// The 5-byte header protection mask of a 16-byte sample.
bool HeaderMask(uint8_t* dest, const Cipher& cipher, const ngtcp2_crypto_cipher_ctx& ctx,
                std::span<const uint8_t, NGTCP2_HP_SAMPLELEN> sample);

// Derives and installs the Initial keys of a connection (client or server
// side) and the Initial crypto context. 0 or NGTCP2_ERR_CALLBACK_FAILURE.
int InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid, bool server);
// Derives and installs the packet keys of one Handshake or 1-RTT secret.
// `rx`: the secret protects what this side receives. 0 or an ngtcp2 error.
int InstallPacketKeys(ngtcp2_conn* conn, const Cipher& cipher, ngtcp2_crypto_level level, bool rx,
                      std::span<const uint8_t> secret);
// Sets the Retry integrity AEAD a client needs. 0 or an ngtcp2 error.
int InstallRetryAead(ngtcp2_conn* conn);

// Fills the crypto callbacks (encrypt, decrypt, hp_mask, update_key, rand,
// connection ids, path challenges, retry, version negotiation, deletes).
void SetCryptoCallbacks(ngtcp2_callbacks& callbacks);

// Cryptographically random bytes; false when the generator fails.
bool RandomBytes(std::span<uint8_t> out);

}  // namespace brantel::transport::icequic
