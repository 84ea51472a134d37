// Package-private parts of QUIC packet protection: the ciphers, the key
// derivation, the keyed AEAD and header protection contexts, the key
// installation the TLS bridge makes, the crypto callbacks and the random
// source.
// Used by the package's sources and tests only.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/transport/quic/packet_protection.h"

namespace brantel::transport::icequic {

// TLS_AES_128_GCM_SHA256, the suite of Initial packets.
const Cipher& InitialCipher();
// The cipher of a TLS 1.3 suite (the low 16 bits of OpenSSL's id), or
// nullptr for suites QUIC cannot use here (CCM).
const Cipher* CipherForSuite(uint16_t suite);
// The ngtcp2 view of a cipher.
ngtcp2_crypto_ctx CryptoContext(const Cipher& cipher);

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
