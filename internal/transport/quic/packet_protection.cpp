/*
 * Implements QUIC packet protection for ngtcp2 on top of OpenSSL: it derives Initial, Handshake
 * and 1-RTT keys through HKDF, builds keyed AEAD and header protection cipher contexts, and hands
 * them to ngtcp2 through install calls and the callback table that SetCryptoCallbacks fills. Each
 * Cipher is a function-local static, and its address travels as the native_handle of ngtcp2's
 * aead, md and hp views, so the callbacks recover it with Of. Keyed contexts are EVP_CIPHER_CTX
 * objects made here; once an install succeeds ngtcp2 holds them and releases them through the
 * delete callbacks, while a failed install frees what was made. Seal and Open reuse a context
 * keyed once and supply only a fresh nonce per packet.
 */
#include "internal/transport/quic/packet_protection.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>

#include "internal/base/openssl_error.h"
#include "internal/transport/quic/internal.h"

namespace brantel::transport::icequic {

namespace {

// RFC 9001 section 5.2.
constexpr std::array<uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// A function-local static, so its address stays fixed for the whole process and can stand in as
// ngtcp2's native_handle.
const Cipher& Aes128() {
  static const Cipher c{0x1301, EVP_aes_128_gcm(), EVP_aes_128_ecb(), EVP_sha256(), 16, false,
                        uint64_t{1} << 23, uint64_t{1} << 52};
  return c;
}
const Cipher& Aes256() {
  static const Cipher c{0x1302, EVP_aes_256_gcm(), EVP_aes_256_ecb(), EVP_sha384(), 32, false,
                        uint64_t{1} << 23, uint64_t{1} << 52};
  return c;
}
const Cipher& Chacha() {
  static const Cipher c{0x1303, EVP_chacha20_poly1305(), EVP_chacha20(), EVP_sha256(), 32, true,
                        uint64_t{1} << 62, uint64_t{1} << 36};
  return c;
}

// Reverses CryptoContext, which stores the Cipher's address in every view's native_handle; only
// valid for views built there.
const Cipher& Of(const ngtcp2_crypto_aead* aead) { return *static_cast<const Cipher*>(aead->native_handle); }
const Cipher& Of(const ngtcp2_crypto_cipher* hp) { return *static_cast<const Cipher*>(hp->native_handle); }

// The native_handle of a keyed context is the EVP_CIPHER_CTX that NewAeadContext or
// NewHeaderContext created.
EVP_CIPHER_CTX* Native(const ngtcp2_crypto_aead_ctx& ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx.native_handle); }
EVP_CIPHER_CTX* Native(const ngtcp2_crypto_cipher_ctx& ctx) {
  return static_cast<EVP_CIPHER_CTX*>(ctx.native_handle);
}

// One OpenSSL HKDF call in extract-only or expand-only mode: extract passes the salt, expand the
// info, never both, so at most four parameters plus the end marker fill the array.
base::Result<Bytes> Hkdf(int mode, const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                         std::span<const uint8_t> info, size_t length) {
  // Fetched once and kept for the process; if the fetch fails the null is kept too, so every later
  // call fails the same way.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return base::Fail(base::OpenSSLError("quic: fetch HKDF"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  if (!kctx) return base::Fail(base::OpenSSLError("quic: HKDF context"));
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  else
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  const int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  // Freed before the result is checked, so both the success and the failure path release the
  // context.
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(base::OpenSSLError("quic: HKDF"));
  return out;
}

// ---- ngtcp2 callbacks -----------------------------------------------------------

int EncryptCb(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* plaintext,
              size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad, size_t aadlen) {
  // Any Seal failure is reported to ngtcp2 as a callback failure.
  return Seal(dest, *ctx, {plaintext, plaintextlen}, {nonce, noncelen}, {aad, aadlen}) ? 0
                                                                                        : NGTCP2_ERR_CALLBACK_FAILURE;
}

int DecryptCb(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* ciphertext,
              size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad, size_t aadlen) {
  // A failed tag check returns NGTCP2_ERR_DECRYPT rather than a callback failure, so the packet is
  // reported as undecryptable instead of the callback as broken.
  return Open(dest, *ctx, {ciphertext, ciphertextlen}, {nonce, noncelen}, {aad, aadlen}) ? 0 : NGTCP2_ERR_DECRYPT;
}

int HpMaskCb(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
             const uint8_t* sample) {
  // ngtcp2 passes the sample as a bare pointer; it is wrapped in a fixed-extent span of
  // NGTCP2_HP_SAMPLELEN bytes.
  return HeaderMask(dest, Of(hp), *ctx, std::span<const uint8_t, NGTCP2_HP_SAMPLELEN>(sample, NGTCP2_HP_SAMPLELEN))
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

void RandCb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  if (!RandomBytes({dest, destlen})) std::memset(dest, 0, destlen);
}

// Both the connection ID and its stateless reset token are random; datalen is set only once both
// draws succeed.
int NewConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (!RandomBytes({cid->data, cidlen}) || !RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN}))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  return 0;
}

int PathChallengeCb(ngtcp2_conn*, uint8_t* data, void*) {
  return RandomBytes({data, NGTCP2_PATH_CHALLENGE_DATALEN}) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// RFC 9001 section 6: the next generation of 1-RTT secrets ("quic ku");
// header protection keys stay.
int UpdateKeyCb(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
                const uint8_t* current_tx_secret, size_t secretlen, void*) {
  // The connection's crypto context was built by CryptoContext, so its aead handle leads back to
  // the negotiated Cipher.
  const ngtcp2_crypto_ctx* cc = ngtcp2_conn_get_crypto_ctx(conn);
  const Cipher& cipher = Of(&cc->aead);
  // Each next secret keeps the length of the current one.
  auto rx = HkdfExpandLabel(cipher.md, {current_rx_secret, secretlen}, "quic ku", secretlen);
  auto tx = HkdfExpandLabel(cipher.md, {current_tx_secret, secretlen}, "quic ku", secretlen);
  if (!rx || !tx) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto rx_keys = DerivePacketKeys(cipher, *rx);
  auto tx_keys = DerivePacketKeys(cipher, *tx);
  if (!rx_keys || !tx_keys) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Both new contexts are made before anything is copied out, so a failure leaves ngtcp2's buffers
  // untouched; if the tx context fails, the rx one is freed because nothing else holds it yet.
  auto rctx = NewAeadContext(cipher, rx_keys->key, false);
  if (!rctx) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto tctx = NewAeadContext(cipher, tx_keys->key, true);
  if (!tctx) {
    FreeAeadContext(*rctx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Outputs are written only after every derivation succeeded; the header protection contexts are
  // not touched.
  std::memcpy(rx_secret, rx->data(), secretlen);
  std::memcpy(tx_secret, tx->data(), secretlen);
  std::memcpy(rx_iv, rx_keys->iv.data(), kIvSize);
  std::memcpy(tx_iv, tx_keys->iv.data(), kIvSize);
  *rx_aead_ctx = *rctx;
  *tx_aead_ctx = *tctx;
  return 0;
}

int RecvRetryCb(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  // After a Retry the client derives Initial keys again, now from the Retry packet's Source
  // Connection ID.
  return InstallInitialKeys(conn, {hd->scid.data, hd->scid.datalen}, false);
}

// Only version 1 is offered, so a compatible negotiation can only land on it.
int VersionNegotiationCb(ngtcp2_conn*, uint32_t version, const ngtcp2_cid*, void*) {
  return version == kQuicVersion1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// ngtcp2 calls these for contexts it was given, which is how installed keys are released.
void DeleteAeadCb(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { FreeAeadContext(*ctx); }
void DeleteCipherCb(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { FreeHeaderContext(*ctx); }

}  // namespace

const Cipher& InitialCipher() { return Aes128(); }

// The suite is the low 16 bits of OpenSSL's id; 0x1302 gives Aes256, and any value not listed,
// such as 0x1304, gives nullptr.
const Cipher* CipherForSuite(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return &Aes128();
    case 0x1302:
      return &Aes256();
    case 0x1303:
      return &Chacha();
    default:
      return nullptr;
  }
}

// One Cipher pointer serves the aead, md and hp views because Of reads it back from any of them;
// the const_cast is needed only because native_handle is a plain void pointer, and Of reads it
// back as const.
ngtcp2_crypto_ctx CryptoContext(const Cipher& cipher) {
  ngtcp2_crypto_ctx ctx{};
  void* handle = const_cast<Cipher*>(&cipher);
  ctx.aead.native_handle = handle;
  ctx.aead.max_overhead = kAeadTagSize;
  ctx.md.native_handle = handle;
  ctx.hp.native_handle = handle;
  ctx.max_encryption = cipher.max_encryption;
  ctx.max_decryption_failure = cipher.max_decryption_failure;
  return ctx;
}

namespace {

// The output length is the digest size, for example 32 bytes for SHA-256.
base::Result<Bytes> HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, md, ikm, salt, {}, static_cast<size_t>(EVP_MD_get_size(md)));
}

}  // namespace

base::Result<Bytes> HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                                    size_t length) {
  // The info is the length in two bytes, the prefixed label's length in one byte, the label, then
  // a zero for the empty context; for "quic key" with length 16 that is 00 10, 0e (14 characters
  // in "tls13 quic key"), the 14 label bytes and 00, 18 bytes in all.
  const std::string full = "tls13 " + std::string(label);
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, md, secret, {}, info, length);
}

base::Result<PacketKeys> DerivePacketKeys(const Cipher& cipher, std::span<const uint8_t> secret) {
  PacketKeys keys;
  // The header protection key takes the same length as the packet key, while the IV is always
  // kIvSize; the first failing derivation returns at once.
  auto key = HkdfExpandLabel(cipher.md, secret, "quic key", cipher.key_size);
  if (!key) return base::Fail(key.error());
  auto iv = HkdfExpandLabel(cipher.md, secret, "quic iv", kIvSize);
  if (!iv) return base::Fail(iv.error());
  auto hp = HkdfExpandLabel(cipher.md, secret, "quic hp", cipher.key_size);
  if (!hp) return base::Fail(hp.error());
  keys.key = std::move(*key);
  keys.iv = std::move(*iv);
  keys.hp = std::move(*hp);
  return keys;
}

// Initial keys always use SHA-256 whatever suite is negotiated later: extract with the version 1
// salt over the Destination Connection ID, then expand "client in" and "server in" to 32 bytes
// each.
base::Result<InitialSecrets> DeriveInitialSecrets(std::span<const uint8_t> dcid) {
  const EVP_MD* md = EVP_sha256();
  auto initial = HkdfExtract(md, kInitialSaltV1, dcid);
  if (!initial) return base::Fail(initial.error());
  auto client = HkdfExpandLabel(md, *initial, "client in", 32);
  if (!client) return base::Fail(client.error());
  auto server = HkdfExpandLabel(md, *initial, "server in", 32);
  if (!server) return base::Fail(server.error());
  return InitialSecrets{std::move(*client), std::move(*server)};
}

base::Result<ngtcp2_crypto_aead_ctx> NewAeadContext(const Cipher& cipher, std::span<const uint8_t> key, bool encrypt) {
  // Keyed once with the AEAD and its IV length, which has to be set before any nonce is given; the
  // nonce is left empty here because Seal and Open supply it per packet.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return base::Fail(base::OpenSSLError("quic: AEAD context"));
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(c, cipher.aead, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kIvSize), nullptr) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(c);
    return base::Fail(base::OpenSSLError("quic: AEAD key"));
  }
  ngtcp2_crypto_aead_ctx ctx{};
  ctx.native_handle = c;
  return ctx;
}

base::Result<ngtcp2_crypto_cipher_ctx> NewHeaderContext(const Cipher& cipher, std::span<const uint8_t> hp_key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return base::Fail(base::OpenSSLError("quic: header protection context"));
  // For AES this is ECB with padding off, so one 16-byte block in gives 16 bytes out; for ChaCha20
  // only the key is loaded, and HeaderMask supplies the IV per sample.
  if (EVP_EncryptInit_ex(c, cipher.hp, nullptr, hp_key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return base::Fail(base::OpenSSLError("quic: header protection key"));
  }
  ngtcp2_crypto_cipher_ctx ctx{};
  ctx.native_handle = c;
  return ctx;
}

void FreeAeadContext(ngtcp2_crypto_aead_ctx& ctx) {
  EVP_CIPHER_CTX_free(Native(ctx));
  // The handle is cleared so that a second free passes null, which EVP_CIPHER_CTX_free ignores.
  ctx.native_handle = nullptr;
}

void FreeHeaderContext(ngtcp2_crypto_cipher_ctx& ctx) {
  EVP_CIPHER_CTX_free(Native(ctx));
  ctx.native_handle = nullptr;
}

bool Seal(uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx, std::span<const uint8_t> plaintext,
          std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  // Giving only the nonce keeps the key set at creation and restarts the per-packet state.
  EVP_CIPHER_CTX* c = Native(ctx);
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // Additional data goes in with a null output buffer, so it is authenticated but not written.
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_EncryptUpdate(c, dest, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) return false;
  int fin = 0;
  // The tag lands right after the ciphertext at dest plus the plaintext size, so dest needs room
  // for the plaintext and kAeadTagSize more bytes.
  if (EVP_EncryptFinal_ex(c, dest + len, &fin) != 1) return false;
  // The tag straight from the provider: EVP_CIPHER_CTX_ctrl would build
  // this parameter and then take the same path, once per packet.
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dest + plaintext.size(), kAeadTagSize),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(c, tag) == 1;
}

bool Open(uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx, std::span<const uint8_t> ciphertext,
          std::span<const uint8_t> nonce, std::span<const uint8_t> aad) {
  // Input shorter than one tag cannot hold a packet and is rejected before touching the context.
  if (ciphertext.size() < kAeadTagSize) return false;
  const size_t n = ciphertext.size() - kAeadTagSize;
  std::array<uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, kAeadTagSize);  // dest may overlap the input
  EVP_CIPHER_CTX* c = Native(ctx);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(c, dest, &len, ciphertext.data(), static_cast<int>(n)) != 1) return false;
  OSSL_PARAM expected[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                           OSSL_PARAM_construct_end()};
  // The expected tag must be set before Final, which is where the check happens; Final returning
  // anything but 1 means the tag did not verify.
  if (EVP_CIPHER_CTX_set_params(c, expected) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(c, dest + len, &fin) == 1;
}

bool HeaderMask(uint8_t* dest, const Cipher& cipher, const ngtcp2_crypto_cipher_ctx& ctx,
                std::span<const uint8_t, NGTCP2_HP_SAMPLELEN> sample) {
  EVP_CIPHER_CTX* c = Native(ctx);
  int len = 0;
  // ChaCha20 uses the whole sample as OpenSSL's IV and encrypts NGTCP2_HP_MASKLEN zero bytes, so
  // the mask is the raw keystream.
  if (cipher.chacha) {
    // RFC 9001 section 5.4.4: the sample is the block counter (4 bytes,
    // little-endian) and the nonce, which is exactly OpenSSL's 16-byte IV.
    static constexpr std::array<uint8_t, NGTCP2_HP_MASKLEN> zeros{};
    return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample.data()) == 1 &&
           EVP_EncryptUpdate(c, dest, &len, zeros.data(), static_cast<int>(zeros.size())) == 1;
  }
  // AES encrypts the sample as one ECB block and writes all 16 bytes to dest, of which the mask is
  // the leading part; the length check requires a full block out.
  return EVP_EncryptUpdate(c, dest, &len, sample.data(), static_cast<int>(sample.size())) == 1 &&
         len == static_cast<int>(sample.size());
}

// A server receives with the client's keys and sends with its own, a client the reverse; any
// context made before a failure is freed, and on success ngtcp2 holds all four.
int InstallInitialKeys(ngtcp2_conn* conn, std::span<const uint8_t> dcid, bool server) {
  const Cipher& cipher = InitialCipher();
  const ngtcp2_crypto_ctx cc = CryptoContext(cipher);
  ngtcp2_conn_set_initial_crypto_ctx(conn, &cc);
  auto secrets = DeriveInitialSecrets(dcid);
  if (!secrets) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto client = DerivePacketKeys(cipher, secrets->client);
  auto srv = DerivePacketKeys(cipher, secrets->server);
  if (!client || !srv) return NGTCP2_ERR_CALLBACK_FAILURE;
  const PacketKeys& rx = server ? *client : *srv;
  const PacketKeys& tx = server ? *srv : *client;
  auto rx_aead = NewAeadContext(cipher, rx.key, false);
  auto rx_hp = NewHeaderContext(cipher, rx.hp);
  auto tx_aead = NewAeadContext(cipher, tx.key, true);
  auto tx_hp = NewHeaderContext(cipher, tx.hp);
  int rv = NGTCP2_ERR_CALLBACK_FAILURE;
  if (rx_aead && rx_hp && tx_aead && tx_hp)
    rv = ngtcp2_conn_install_initial_key(conn, &*rx_aead, rx.iv.data(), &*rx_hp, &*tx_aead, tx.iv.data(), &*tx_hp,
                                         kIvSize);
  if (rv != 0) {
    if (rx_aead) FreeAeadContext(*rx_aead);
    if (rx_hp) FreeHeaderContext(*rx_hp);
    if (tx_aead) FreeAeadContext(*tx_aead);
    if (tx_hp) FreeHeaderContext(*tx_hp);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The AEAD context encrypts only for the sending direction; 1-RTT installs also pass the secret,
// which is what UpdateKeyCb later receives as the current one, while Handshake installs do not
// take it.
int InstallPacketKeys(ngtcp2_conn* conn, const Cipher& cipher, ngtcp2_crypto_level level, bool rx,
                      std::span<const uint8_t> secret) {
  auto keys = DerivePacketKeys(cipher, secret);
  if (!keys) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto aead = NewAeadContext(cipher, keys->key, !rx);
  if (!aead) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto hp = NewHeaderContext(cipher, keys->hp);
  if (!hp) {
    FreeAeadContext(*aead);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int rv;
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE)
    rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &*aead, keys->iv.data(), kIvSize, &*hp)
            : ngtcp2_conn_install_tx_handshake_key(conn, &*aead, keys->iv.data(), kIvSize, &*hp);
  else
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &*aead, keys->iv.data(), kIvSize, &*hp)
            : ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &*aead, keys->iv.data(), kIvSize, &*hp);
  if (rv != 0) {
    FreeAeadContext(*aead);
    FreeHeaderContext(*hp);
  }
  return rv;
}

// AES-128-GCM keyed with ngtcp2's fixed version 1 Retry key, in the encrypt direction; the keyed
// context is handed to the connection, not freed here.
int InstallRetryAead(ngtcp2_conn* conn) {
  static constexpr char kRetryKey[] = NGTCP2_RETRY_KEY_V1;
  const Cipher& cipher = InitialCipher();
  auto ctx = NewAeadContext(cipher, {reinterpret_cast<const uint8_t*>(kRetryKey), 16}, true);
  if (!ctx) return NGTCP2_ERR_CALLBACK_FAILURE;
  const ngtcp2_crypto_ctx cc = CryptoContext(cipher);
  ngtcp2_conn_set_retry_aead(conn, &cc.aead, &*ctx);
  return 0;
}

// Sets only the crypto slots and leaves every other field of cb as the caller filled it.
void SetCryptoCallbacks(ngtcp2_callbacks& cb) {
  cb.encrypt = EncryptCb;
  cb.decrypt = DecryptCb;
  cb.hp_mask = HpMaskCb;
  cb.update_key = UpdateKeyCb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewConnectionIdCb;
  cb.get_path_challenge_data = PathChallengeCb;
  cb.recv_retry = RecvRetryCb;
  cb.version_negotiation = VersionNegotiationCb;
  cb.delete_crypto_aead_ctx = DeleteAeadCb;
  cb.delete_crypto_cipher_ctx = DeleteCipherCb;
}

// An empty request succeeds without calling RAND_bytes.
bool RandomBytes(std::span<uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace brantel::transport::icequic
