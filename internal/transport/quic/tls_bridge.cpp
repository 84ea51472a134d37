/*
 * Connects an OpenSSL TLS 1.3 handshake to an ngtcp2 QUIC connection. Handshake messages OpenSSL
 * writes are caught by the message callback and submitted to ngtcp2 at the current send level.
 * Secrets arrive through the keylog callback and become QUIC packet keys and, for the receive
 * side, TLS record keys. Crypto data from ngtcp2 is checked message by message, rewrapped as TLS
 * records and written to OpenSSL's memory BIO, and then Drive advances the handshake under
 * ssl_mu_. Each callback finds its bridge through the SSL's ex_data; the first error and alert
 * recorded are the ones reported to ngtcp2.
 */
#include "internal/transport/quic/tls_bridge.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/openssl_error.h"
#include "internal/transport/quic/internal.h"

namespace brantel::transport::icequic {

// An empty tag type that the constructor takes, so that only New, inside the class, can build a
// bridge.
struct TlsBridge::Private {};

namespace {

constexpr int kHandshakeRecord = 22;  // SSL3_RT_HANDSHAKE
constexpr int kAlertRecord = 21;      // SSL3_RT_ALERT
constexpr uint8_t kKeyUpdate = 24;
// The largest plaintext a single TLS record may carry; FeedRecords splits crypto data at this
// size.
constexpr size_t kMaxRecord = 16384;

// TLS alerts this side sends for its own refusals.
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertInternalError = 80;
constexpr uint8_t kAlertMissingExtension = 109;
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// The function-local static allocates one ex_data index on first use, and every bridge's SSL
// shares it.
int BridgeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsBridge* BridgeOf(const SSL* ssl) { return static_cast<TlsBridge*>(SSL_get_ex_data(ssl, BridgeIndex())); }

// Ignores SSL objects that carry no bridge, such as plain TLS connections on a context that has
// been prepared.
void MessageCb(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (TlsBridge* b = BridgeOf(ssl)) b->OnMessage(write_p, content_type, {static_cast<const uint8_t*>(buf), len});
}

// A keylog line is a label, a field and a hex secret, separated by single spaces. The label ends
// at the first space and the secret follows the second; lines with fewer than two spaces or bad
// hex are ignored.
void KeylogCb(const SSL* ssl, const char* line) {
  TlsBridge* b = BridgeOf(ssl);
  if (!b) return;
  std::string_view text(line);
  const size_t a = text.find(' ');
  const size_t c = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (c == std::string_view::npos) return;
  auto secret = base::HexDecode(text.substr(c + 1));
  if (!secret) return;
  b->OnSecret(text.substr(0, a), {reinterpret_cast<const uint8_t*>(secret->data()), secret->size()});
}

int AddParamsCb(SSL* ssl, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int* al,
                void*) {
  TlsBridge* b = BridgeOf(ssl);
  return b ? b->AddTransportParameters(out, outlen, al) : 0;  // left out of connections that are not QUIC
}

// Nothing to free: the buffer handed to OpenSSL is the bridge's own local_params_.
void FreeParamsCb(SSL*, unsigned int, unsigned int, const unsigned char*, void*) {}

int ParseParamsCb(SSL* ssl, unsigned int, unsigned int, const unsigned char* in, size_t inlen, X509*, size_t, int* al,
                  void*) {
  TlsBridge* b = BridgeOf(ssl);
  // Connections without a bridge accept the extension and ignore it.
  return b ? b->ParseTransportParameters({in, inlen}, al) : 1;
}

// The keylog callback and the extension live on the context; they are
// added once per context.
Status PrepareContext(SSL_CTX* ctx) {
  // Serializes bridges created at the same time on one context. The keylog callback doubles as the
  // marker that the extension is already registered, since registering it twice would fail.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (SSL_CTX_get_keylog_callback(ctx) == KeylogCb) return base::Ok();
  base::ClearOpenSSLErrors();
  if (SSL_CTX_add_custom_ext(ctx, kTransportParametersExtension,
                             SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS | SSL_EXT_TLS1_3_ONLY,
                             AddParamsCb, FreeParamsCb, nullptr, ParseParamsCb, nullptr) != 1)
    return base::Fail(base::OpenSSLError("tls: QUIC transport parameters extension"));
  SSL_CTX_set_keylog_callback(ctx, KeylogCb);
  return base::Ok();
}

// Application and early data share slot 2 of parsers_ and rx_records_; CheckPlacement refuses
// early data before that slot is used.
size_t LevelIndex(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return 0;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return 1;
    default:
      return 2;
  }
}

// The handshake messages a side may receive at each level.
bool Allowed(bool server, ngtcp2_crypto_level level, uint8_t type) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return type == (server ? 1 : 2);  // ClientHello / ServerHello (HelloRetryRequest too)
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      if (server) return type == 11 || type == 15 || type == 20;  // Certificate, CertificateVerify, Finished
      // The client additionally accepts message types 8 and 13 at the Handshake level.
      return type == 8 || type == 11 || type == 13 || type == 15 || type == 20;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
      return !server && type == 4;  // NewSessionTicket, which is read and dropped
    default:
      return false;
  }
}

}  // namespace

Result<std::shared_ptr<TlsBridge>> TlsBridge::New(SSL_CTX* ctx, BridgeOptions options) {
  if (auto st = PrepareContext(ctx); !st) return base::Fail(st.error());
  base::ClearOpenSSLErrors();
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return base::Fail(base::OpenSSLError("tls: new connection"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_null());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return base::Fail(base::OpenSSLError("tls: new connection"));
  }
  // With a negative EOF return, an empty BIO reads as "retry" instead of end of file, so
  // SSL_do_handshake reports SSL_ERROR_WANT_READ while it waits for ngtcp2 to deliver more data.
  BIO_set_mem_eof_return(in, -1);
  // OpenSSL's own record output goes to a null BIO and is discarded; the handshake bytes reach
  // ngtcp2 only through MessageCb.
  SSL_set_bio(ssl, in, out);
  // QUIC carries no ChangeCipherSpec and no legacy session id, no tickets
  // and no early data.
  SSL_clear_options(ssl, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  SSL_set_num_tickets(ssl, 0);
  SSL_set_max_early_data(ssl, 0);
  const bool client = options.role == netio::TlsRole::kClient;
  if (client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  auto bridge = std::make_shared<TlsBridge>(Private{}, ssl, std::move(options));
  // The bridge is stored as a raw pointer; the destructor clears it before freeing the SSL, so
  // callbacks never see a freed bridge.
  SSL_set_ex_data(ssl, BridgeIndex(), bridge.get());
  SSL_set_msg_callback(ssl, MessageCb);
  if (client && bridge->options_.configure) {
    // If configure fails, the bridge is dropped here and its destructor frees the SSL.
    if (auto st = bridge->options_.configure(ssl); !st) return base::Fail(st.error());
  }
  return bridge;
}

TlsBridge::TlsBridge(Private, SSL* ssl, BridgeOptions options) : ssl_(ssl), options_(std::move(options)) {}

TlsBridge::~TlsBridge() {
  SSL_set_ex_data(ssl_, BridgeIndex(), nullptr);  // an exporter may keep the object a while
  for (auto& r : rx_records_)
    if (r) FreeAeadContext(r->aead);
  SSL_free(ssl_);
}

// Only the first error and the first alert are kept, so a later, more generic failure cannot hide
// the original cause.
void TlsBridge::Fail(Error err, uint8_t alert) {
  if (!failure_) failure_ = std::move(err);
  if (!alert_) alert_ = alert;
}

int TlsBridge::Refused() {
  // When no alert was recorded, the connection closes with an internal error alert.
  if (conn_) ngtcp2_conn_set_tls_alert(conn_, alert_.value_or(kAlertInternalError));
  return NGTCP2_ERR_CRYPTO;
}

// ---- OpenSSL's side --------------------------------------------------------------

void TlsBridge::OnMessage(int write_p, int content_type, std::span<const uint8_t> msg) {
  if (!write_p && netio::IsCredentialMessage(content_type, msg)) peer_credentials_ = true;
  if (!write_p || msg.empty()) return;
  if (content_type == kAlertRecord) {
    // The alert goes with the close; the reasons come from OpenSSL's queue.
    if (msg.size() >= 2 && !alert_) alert_ = msg[1];
    return;
  }
  // Handshake messages are ignored before a connection is attached and after a failure.
  if (content_type != kHandshakeRecord || !conn_ || failure_) return;
  if (msg[0] == kKeyUpdate) {
    Fail(Error("tls: KeyUpdate is not allowed in QUIC"), kAlertUnexpectedMessage);
    return;
  }
  // tx_level_ is the level of the last send secret installed, so each message goes out at the
  // level OpenSSL wrote it for.
  if (ngtcp2_conn_submit_crypto_data(conn_, tx_level_, msg.data(), msg.size()) != 0)
    Fail(Error("quic: submit handshake data"), kAlertInternalError);
}

void TlsBridge::OnSecret(std::string_view label, std::span<const uint8_t> secret) {
  ngtcp2_crypto_level level;
  bool client_secret;
  if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") {
    level = NGTCP2_CRYPTO_LEVEL_HANDSHAKE, client_secret = true;
  } else if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") {
    level = NGTCP2_CRYPTO_LEVEL_HANDSHAKE, client_secret = false;
  } else if (label == "CLIENT_TRAFFIC_SECRET_0") {
    level = NGTCP2_CRYPTO_LEVEL_APPLICATION, client_secret = true;
  } else if (label == "SERVER_TRAFFIC_SECRET_0") {
    level = NGTCP2_CRYPTO_LEVEL_APPLICATION, client_secret = false;
  } else {
    return;  // exporter and early secrets
  }
  if (!conn_ || failure_) return;
  const bool server = options_.role == netio::TlsRole::kServer;
  // For example, a server that sees CLIENT_HANDSHAKE_TRAFFIC_SECRET installs a receive key, and a
  // client that sees it installs a send key.
  const bool rx = client_secret == server;
  // The first secret fixes the cipher for every later level; the pending cipher is checked first
  // because it may not yet be current while the handshake runs.
  if (!cipher_) {
    const SSL_CIPHER* c = SSL_get_pending_cipher(ssl_);
    if (!c) c = SSL_get_current_cipher(ssl_);
    cipher_ = c ? CipherForSuite(SSL_CIPHER_get_protocol_id(c)) : nullptr;
    if (!cipher_) return Fail(Error("quic: cipher suite not usable"), kAlertHandshakeFailure);
    const ngtcp2_crypto_ctx cc = CryptoContext(*cipher_);
    ngtcp2_conn_set_crypto_ctx(conn_, &cc);
  }
  // The server answers with its own parameters only after reading the
  // client's from the final ClientHello.
  if (server && !rx && level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && !DecodePeerParameters()) return;
  // Failures here return the void result of Fail, which leaves them in failure_ for Receive or
  // Drive to report.
  if (InstallPacketKeys(conn_, *cipher_, level, rx, secret) != 0)
    return Fail(Error("quic: install packet keys"), kAlertInternalError);
  if (!rx) {
    tx_level_ = level;
    return;
  }
  // What the peer sends at this level reaches OpenSSL as TLS records under
  // the record key of the same secret.
  auto key = HkdfExpandLabel(cipher_->md, secret, "key", cipher_->key_size);
  auto iv = HkdfExpandLabel(cipher_->md, secret, "iv", kIvSize);
  if (!key || !iv) return Fail(Error("quic: record keys"), kAlertInternalError);
  // OpenSSL expects protected records at Handshake and Application levels, so the plaintext that
  // ngtcp2 delivers is sealed again under the peer's record key and then decrypted by OpenSSL.
  auto aead = NewAeadContext(*cipher_, *key, true);
  if (!aead) return Fail(aead.error(), kAlertInternalError);
  auto& slot = rx_records_[LevelIndex(level)];
  if (slot) FreeAeadContext(slot->aead);
  // A new secret for a level replaces the old context and starts the record sequence again at 0.
  slot = RecordKey{*aead, std::move(*iv), 0};
}

int TlsBridge::AddTransportParameters(const unsigned char** out, size_t* outlen, int* al) {
  if (!conn_) return 0;
  // The parameters are encoded into a 512-byte buffer, which is cut to the encoded length. The
  // buffer stays valid for OpenSSL because the bridge owns it.
  local_params_.resize(512);
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, local_params_.data(), local_params_.size());
  if (n < 0) {
    *al = SSL_AD_INTERNAL_ERROR;
    return -1;
  }
  local_params_.resize(static_cast<size_t>(n));
  *out = local_params_.data();
  *outlen = local_params_.size();
  return 1;
}

int TlsBridge::ParseTransportParameters(std::span<const uint8_t> in, int* al) {
  // A later ClientHello overwrites earlier parameters. The server only decodes them in OnSecret or
  // FinishChecks, so it uses the last ones it received.
  peer_params_.assign(in.begin(), in.end());
  got_peer_params_ = true;
  if (options_.role == netio::TlsRole::kClient && !DecodePeerParameters()) {
    *al = SSL_AD_ILLEGAL_PARAMETER;
    return 0;
  }
  return 1;
}

bool TlsBridge::DecodePeerParameters() {
  // Idempotent: OnSecret and FinishChecks may both call it, but only the first call decodes.
  if (peer_params_decoded_) return true;
  if (!got_peer_params_) {
    Fail(Error("quic: peer sent no transport parameters"), kAlertMissingExtension);
    return false;
  }
  if (int rv = ngtcp2_conn_decode_remote_transport_params(conn_, peer_params_.data(), peer_params_.size()); rv != 0) {
    Fail(Error(std::string("quic: peer transport parameters: ") + ngtcp2_strerror(rv)), kAlertHandshakeFailure);
    return false;
  }
  peer_params_decoded_ = true;
  return true;
}

// ---- ngtcp2's side ---------------------------------------------------------------

int TlsBridge::Start() {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  if (InstallInitialKeys(conn_, {dcid->data, dcid->datalen}, false) != 0 || InstallRetryAead(conn_) != 0) {
    Fail(Error("quic: initial keys"), kAlertInternalError);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Produces the first flight under the lock; for a client this is the ClientHello, sent out
  // through MessageCb.
  std::lock_guard lock(*ssl_mu_);
  int rv = Drive();
  return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int TlsBridge::Receive(ngtcp2_crypto_level level, std::span<const uint8_t> data) {
  std::lock_guard lock(*ssl_mu_);
  // Once a failure is recorded, every later delivery is refused without touching OpenSSL.
  if (failure_) return Refused();
  if (!CheckPlacement(level, data) || !FeedRecords(level, data)) return Refused();
  return Drive();
}

// Walks the handshake messages of the data at their boundaries: a message
// of another level, one that straddles a key change, or a KeyUpdate is
// refused before OpenSSL sees it.
bool TlsBridge::CheckPlacement(ngtcp2_crypto_level level, std::span<const uint8_t> data) {
  const size_t li = LevelIndex(level);
  // Data at a level is refused unless every lower level's parser ended on a message boundary.
  for (size_t i = 0; i < li; ++i)
    if (!parsers_[i].AtBoundary()) {
      Fail(Error("tls: handshake message split across encryption levels"), kAlertUnexpectedMessage);
      return false;
    }
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY) {
    Fail(Error("tls: handshake data in 0-RTT"), kAlertUnexpectedMessage);
    return false;
  }
  // Each level's parser keeps its partial header and remaining body length between calls, so
  // messages may be split across deliveries.
  MessageParser& p = parsers_[li];
  const bool server = options_.role == netio::TlsRole::kServer;
  size_t off = 0;
  while (off < data.size()) {
    if (p.body_left > 0) {
      const size_t n = std::min(p.body_left, data.size() - off);
      p.body_left -= n;
      off += n;
      continue;
    }
    p.header[p.header_len++] = data[off++];
    if (p.header_len < 4) continue;
    const uint8_t type = p.header[0];
    if (type == kKeyUpdate || !Allowed(server, level, type)) {
      Fail(Error("tls: unexpected handshake message " + std::to_string(type) + " in QUIC"), kAlertUnexpectedMessage);
      return false;
    }
    // The 24-bit length follows the type byte; for example, header bytes {11, 0, 1, 0} give
    // body_left 256.
    p.body_left = (size_t{p.header[1]} << 16) | (size_t{p.header[2]} << 8) | p.header[3];
    p.header_len = 0;
  }
  return true;
}

bool TlsBridge::FeedRecords(ngtcp2_crypto_level level, std::span<const uint8_t> data) {
  BIO* in = SSL_get_rbio(ssl_);
  auto& key = rx_records_[LevelIndex(level)];
  // Above Initial, records can only be built after OnSecret installed this level's receive key.
  if (level != NGTCP2_CRYPTO_LEVEL_INITIAL && !key) {
    Fail(Error("quic: handshake data before its keys"), kAlertUnexpectedMessage);
    return false;
  }
  Bytes record;
  // Data is cut into records of at most kMaxRecord bytes; for example, 20000 bytes become records
  // of 16384 and 3616.
  for (size_t off = 0; off < data.size(); off += kMaxRecord) {
    const auto chunk = data.subspan(off, std::min(kMaxRecord, data.size() - off));
    if (level == NGTCP2_CRYPTO_LEVEL_INITIAL) {
      record = {kHandshakeRecord, 0x03, 0x03, static_cast<uint8_t>(chunk.size() >> 8),
                static_cast<uint8_t>(chunk.size())};
      record.insert(record.end(), chunk.begin(), chunk.end());
    } else {
      // TLSInnerPlaintext: the message bytes and their content type.
      Bytes inner(chunk.begin(), chunk.end());
      inner.push_back(kHandshakeRecord);
      const size_t len = inner.size() + kAeadTagSize;
      record = {23, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      Bytes nonce = key->iv;
      // The record nonce is the IV with the 64-bit sequence number XORed into its last 8 bytes;
      // for sequence 1 only the final byte changes.
      for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(key->seq >> (8 * i));
      ++key->seq;
      // The 5-byte record header is the additional data for the seal, and its length already
      // counts the tag.
      const Bytes header = record;
      record.resize(header.size() + len);
      if (!Seal(record.data() + header.size(), key->aead, inner, nonce, header)) {
        Fail(Error("quic: record protection"), kAlertInternalError);
        return false;
      }
    }
    if (BIO_write(in, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) {
      Fail(Error("quic: buffer handshake data"), kAlertInternalError);
      return false;
    }
  }
  return true;
}

int TlsBridge::Drive() {
  base::ClearOpenSSLErrors();
  // Once complete_ is set, no more handshake steps are taken.
  if (complete_) {
    // After the handshake only post-handshake messages can come; reading
    // processes them and yields no application data.
    uint8_t byte;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, &byte, 1, &n);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    base::ClearOpenSSLErrors();
    // Callbacks may have recorded a failure while SSL_read_ex ran, so it is checked before the
    // result.
    if (failure_) return Refused();
    if (rc == 1 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
      Fail(Error("tls: unexpected data after the QUIC handshake"), kAlertUnexpectedMessage);
      return Refused();
    }
    return 0;
  }
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    base::ClearOpenSSLErrors();
    // failure_ is checked because OnMessage or OnSecret can fail while SSL_do_handshake still
    // succeeds.
    if (failure_ || !FinishChecks()) return Refused();
    complete_ = true;
    ngtcp2_conn_handshake_completed(conn_);
    return 0;
  }
  const int err = SSL_get_error(ssl_, rc);
  // WANT_READ means OpenSSL needs more crypto data from the peer; this is normal unless a callback
  // has recorded a failure.
  if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !failure_) {
    base::ClearOpenSSLErrors();
    return 0;
  }
  Error e = base::OpenSSLError("tls handshake");
  long v = SSL_get_verify_result(ssl_);
  // A failed certificate check adds the verifier's reason to the OpenSSL error text.
  if (v != X509_V_OK) e = Error(e.Text() + " (" + X509_verify_cert_error_string(v) + ")");
  // A failure of our own (placement, parameters) stays first; OpenSSL's
  // reasons come next, with the alert it sent.
  Fail(e, kAlertHandshakeFailure);
  return Refused();
}

bool TlsBridge::FinishChecks() {
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  // The check fails only when require_alpn is set and no protocol was selected.
  if (options_.require_alpn && alpn_len == 0) {
    Fail(Error("tls: QUIC requires an application protocol"), kAlertNoApplicationProtocol);
    return false;
  }
  // For a server this is normally a no-op, because OnSecret decoded the parameters earlier.
  if (!DecodePeerParameters()) return false;
  if (options_.verify) {
    netio::ConnectionState state = netio::StateOfSsl(ssl_, options_.role);
    if (auto st = options_.verify(state); !st) {
      Fail(st.error(), kAlertHandshakeFailure);
      return false;
    }
  }
  return true;
}

netio::ConnectionState TlsBridge::State() {
  std::lock_guard lock(*ssl_mu_);
  netio::ConnectionState cs = netio::StateOfSsl(ssl_, options_.role);
  // OpenSSL may report the handshake as complete before FinishChecks has passed; only the bridge's
  // complete_ counts.
  cs.handshake_complete = complete_ && cs.handshake_complete;
  if (complete_) {
    // The exporter keeps the TLS object alive; it holds its own lock.
    std::shared_ptr<std::mutex> mu = ssl_mu_;
    SSL* ssl = ssl_;
    // The extra reference and the shared mutex let the exporter outlive the bridge, which clears
    // its ex_data in the destructor.
    SSL_up_ref(ssl);
    std::shared_ptr<SSL> keep(ssl, SSL_free);
    cs.export_keying_material = [mu, keep](std::string_view label, std::span<const uint8_t> context,
                                           size_t length) -> Result<std::vector<uint8_t>> {
      std::vector<uint8_t> out(length);
      std::lock_guard lock(*mu);
      base::ClearOpenSSLErrors();
      // The final argument 1 makes the context part of the derivation even when it is empty.
      if (SSL_export_keying_material(keep.get(), out.data(), out.size(), label.data(), label.size(), context.data(),
                                     context.size(), 1) != 1)
        return base::Fail(base::OpenSSLError("tls: export keying material"));
      return out;
    };
  }
  return cs;
}

}  // namespace brantel::transport::icequic
