#include "internal/netio/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "internal/netio/hybrid_group_internal.h"
#include "internal/netio/internal.h"
#include "internal/base/openssl_error.h"

namespace brantel::netio {

using base::Fail;
using base::Ok;

struct TlsConn::Private {};

// OpenSSL talks to the carrier through two BIOs of our own rather than
// memory BIOs: records it writes are appended straight to `out`, which the
// writer hands to the carrier whole, and it reads records straight out of
// the bytes the last carrier read brought (`in`). A memory BIO would copy
// every byte once more on each side.
struct TlsConn::Engine {
  std::mutex mu;  // around every SSL_* call and every use of the fields below
  SSL* ssl = nullptr;
  TlsRole role = TlsRole::kClient;
  std::optional<Error> callback_err;  // set by SetTlsError during a call, under mu
  // Carrier bytes not yet taken by OpenSSL: a view into the connection's
  // read buffer, or into `carry` when bytes were left over from an earlier
  // read. The view is dropped before the read buffer is filled again.
  std::span<const uint8_t> in;
  std::vector<uint8_t> carry;
  bool in_is_carry = false;
  // What OpenSSL produced for the carrier, in order.
  std::vector<uint8_t> out;
  bool peer_credentials = false;  // see PeerCredentialsArrived
  ~Engine() { SSL_free(ssl); }
};

namespace {

constexpr size_t kRecordChunk = 16384;
// Records of one write go to the carrier together, up to this many bytes
// at a time: one carrier write (one system call on a socket, one write of
// a WebSocket carrier, which sends its messages together) per batch rather
// than per record.
constexpr size_t kFlushBatch = 128 * 1024;
constexpr size_t kBatchTail = 4096;
// Up to four full records per carrier read while data streams in; a few
// KiB while the connection is idle.
constexpr size_t kCarrierReadSize = 4 * (16384 + 256);
constexpr size_t kCarrierReadIdle = 4096;
const char kShutdownText[] = "tls: protocol is shutdown";

int CarrierWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* engine = static_cast<TlsConn::Engine*>(BIO_get_data(bio));
  engine->out.insert(engine->out.end(), data, data + len);
  *written = len;
  return 1;
}

int CarrierRead(BIO* bio, char* data, size_t len, size_t* read) {
  auto* engine = static_cast<TlsConn::Engine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (engine->in.empty()) {
    // No bytes yet, not the end of the stream: the caller feeds more.
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const size_t n = std::min(len, engine->in.size());
  std::memcpy(data, engine->in.data(), n);
  engine->in = engine->in.subspan(n);
  *read = n;
  return 1;
}

long CarrierCtrl(BIO* bio, int cmd, long, void*) {
  auto* engine = static_cast<TlsConn::Engine*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // the writer flushes; nothing is held here
      return 1;
    case BIO_CTRL_PENDING:
      return engine ? static_cast<long>(engine->in.size()) : 0;
    case BIO_CTRL_WPENDING:
      return engine ? static_cast<long>(engine->out.size()) : 0;
    default:
      return 0;
  }
}

int CarrierCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* CarrierMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brantel tls carrier");
    if (m && (BIO_meth_set_write_ex(m, CarrierWrite) != 1 || BIO_meth_set_read_ex(m, CarrierRead) != 1 ||
              BIO_meth_set_ctrl(m, CarrierCtrl) != 1 || BIO_meth_set_create(m, CarrierCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

int EngineIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs inside SSL_* calls, so under the engine's lock.
void NoteMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (write_p) return;
  auto* engine = static_cast<TlsConn::Engine*>(SSL_get_ex_data(ssl, EngineIndex()));
  if (engine && IsCredentialMessage(content_type, {static_cast<const uint8_t*>(buf), len}))
    engine->peer_credentials = true;
}

// TLS code points of the groups libssl knows by NID; provider groups carry
// their code point in the low bits of an "unknown" NID.
uint16_t GroupCodePoint(int nid) {
  if (nid & TLSEXT_nid_unknown) return static_cast<uint16_t>(nid & 0xffff);
  struct Known {
    int nid;
    uint16_t code;
  };
  static constexpr Known known[] = {
      {NID_X9_62_prime256v1, 23}, {NID_secp384r1, 24}, {NID_secp521r1, 25}, {NID_X25519, 29},
      {NID_X448, 30},             {NID_ffdhe2048, 256}, {NID_ffdhe3072, 257}, {NID_ffdhe4096, 258},
      {NID_ffdhe6144, 259},       {NID_ffdhe8192, 260},
  };
  for (const auto& k : known)
    if (k.nid == nid) return k.code;
  return 0;
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  if (n <= 0) return {};
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

}  // namespace

Result<SslCtxPtr> NewTlsContext(bool server) {
  if (auto st = EnsureHybridGroup(); !st) return Fail(st.error());
  base::ClearOpenSSLErrors();
  SslCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return Fail(base::OpenSSLError("tls: new context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return Fail(base::OpenSSLError("tls: protocol version"));
  return ctx;
}

bool IsCredentialMessage(int content_type, std::span<const uint8_t> msg) {
  constexpr uint8_t kCertificate = 11, kCertificateVerify = 15, kFinished = 20;
  if (content_type != SSL3_RT_HANDSHAKE || msg.empty()) return false;
  return msg[0] == kCertificate || msg[0] == kCertificateVerify || msg[0] == kFinished;
}

void SetTlsError(SSL* ssl, Error err) {
  auto* engine = static_cast<TlsConn::Engine*>(SSL_get_ex_data(ssl, EngineIndex()));
  if (engine && !engine->callback_err) engine->callback_err = std::move(err);
}

Result<std::shared_ptr<TlsConn>> TlsConn::New(SSL_CTX* ctx, std::shared_ptr<Conn> carrier, TlsOptions options) {
  base::ClearOpenSSLErrors();
  auto engine = std::make_shared<Engine>();
  engine->role = options.role;
  engine->ssl = SSL_new(ctx);
  if (!engine->ssl) return Fail(base::OpenSSLError("tls: new connection"));
  const BIO_METHOD* method = CarrierMethod();
  BIO* in = method ? BIO_new(method) : nullptr;
  BIO* out = method ? BIO_new(method) : nullptr;
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return Fail(base::OpenSSLError("tls: new connection"));
  }
  BIO_set_data(in, engine.get());
  BIO_set_data(out, engine.get());
  // The record buffers (some 17 KiB each way) are held only while a record
  // is in them, not for the life of an idle connection.
  SSL_set_mode(engine->ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_bio(engine->ssl, in, out);
  SSL_set_ex_data(engine->ssl, EngineIndex(), engine.get());
  SSL_set_msg_callback(engine->ssl, NoteMessage);
  if (options.role == TlsRole::kClient)
    SSL_set_connect_state(engine->ssl);
  else
    SSL_set_accept_state(engine->ssl);
  if (options.configure) {
    if (auto st = options.configure(engine->ssl); !st) return Fail(st.error());
  }
  return std::make_shared<TlsConn>(Private{}, std::move(engine), std::move(carrier), std::move(options));
}

TlsConn::TlsConn(Private, std::shared_ptr<Engine> engine, std::shared_ptr<Conn> carrier, TlsOptions options)
    : engine_(std::move(engine)),
      carrier_(std::move(carrier)),
      options_(std::move(options)),
      read_buf_(kCarrierReadIdle, kCarrierReadSize) {}

TlsConn::~TlsConn() {
  // The engine may outlive this connection (an exporter holds it); its input
  // view points into this connection's read buffer.
  std::lock_guard el(engine_->mu);
  engine_->in = {};
}

// ---- handshake -------------------------------------------------------------------

Status TlsConn::HandshakeContext(const base::Context& ctx) {
  if (closed_) return Fail(base::ErrClosed());
  std::lock_guard hl(handshake_mu_);
  if (handshake_done_) return handshake_err_ ? Fail(*handshake_err_) : Ok();
  if (auto e = ctx.Err()) return Fail(*e);
  // The context's end closes the carrier, which ends any wait on it.
  std::weak_ptr<Conn> weak = carrier_;
  auto stop = base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) CloseInBackground(std::move(c));
  });
  Status st = RunHandshake();
  // A callback that ran has closed (or is closing) the carrier, even if the
  // handshake got through just before: report the context's end.
  const bool interrupted = !stop.Stop();
  if (interrupted) {
    handshake_err_ = ctx.Err().value_or(base::ErrClosed());
  } else if (!st) {
    handshake_err_ = base::ContextErrorOr(ctx, st.error());
  }
  handshake_done_ = true;
  return handshake_err_ ? Fail(*handshake_err_) : Ok();
}

Status TlsConn::EnsureHandshake() {
  if (handshake_done_) return handshake_err_ ? Fail(*handshake_err_) : Ok();
  return Handshake();
}

Status TlsConn::RunHandshake() {
  std::scoped_lock lk(read_mu_, write_mu_);
  for (;;) {
    int rc, serr = SSL_ERROR_NONE;
    std::optional<Error> failure;
    {
      std::lock_guard el(engine_->mu);
      base::ClearOpenSSLErrors();
      rc = SSL_do_handshake(engine_->ssl);
      if (rc != 1) {
        serr = SSL_get_error(engine_->ssl, rc);
        if (serr != SSL_ERROR_WANT_READ && serr != SSL_ERROR_WANT_WRITE) {
          if (engine_->callback_err) {
            failure = *engine_->callback_err;
            base::ClearOpenSSLErrors();
          } else {
            Error e = base::OpenSSLError("tls handshake");
            long v = SSL_get_verify_result(engine_->ssl);
            if (v != X509_V_OK)
              e = Error(e.Text() + " (" + X509_verify_cert_error_string(v) + ")");
            failure = e;
          }
        }
      }
    }
    // Whatever OpenSSL produced goes out, alerts included.
    if (auto st = FlushLocked(); !st) return failure ? Fail(*failure) : st;
    if (failure) {
      write_err_ = *failure;
      return Fail(*failure);
    }
    if (rc == 1) {
      // The peer's credentials are in; nothing more to watch for.
      std::lock_guard el(engine_->mu);
      SSL_set_msg_callback(engine_->ssl, nullptr);
      break;
    }
    if (serr == SSL_ERROR_WANT_READ) {
      if (auto st = FeedFromCarrier(); !st) return st;
    }
  }
  if (options_.verify_connection) {
    auto state = ConnectionState();
    state.handshake_complete = true;
    if (auto st = options_.verify_connection(state); !st) {
      write_err_ = st.error();
      read_err_ = st.error();
      return st;
    }
  }
  return Ok();
}

// ---- carrier I/O -----------------------------------------------------------------

Status TlsConn::FeedFromCarrier() {
  {
    // OpenSSL asks for more only once it took every byte it was given, so
    // nothing is normally left; what is left moves aside, as the read
    // buffer is about to be filled again.
    std::lock_guard el(engine_->mu);
    auto& e = *engine_;
    if (e.in.empty()) {
      e.carry.clear();
    } else if (e.in_is_carry) {
      e.carry.erase(e.carry.begin(), e.carry.end() - static_cast<ptrdiff_t>(e.in.size()));
    } else {
      e.carry.assign(e.in.begin(), e.in.end());
    }
    e.in = e.carry;
    e.in_is_carry = true;
  }
  auto n = carrier_->Read(read_buf_.Next());
  if (!n) {
    if (base::Is(n.error(), base::ErrEOF())) return Fail(base::ErrUnexpectedEOF());
    if (closed_) return Fail(base::ErrClosed());
    return Fail(n.error());
  }
  const std::span<const uint8_t> got = read_buf_.Got(*n);
  std::lock_guard el(engine_->mu);
  auto& e = *engine_;
  if (e.carry.empty()) {
    e.in = got;
    e.in_is_carry = false;
  } else {
    e.carry.insert(e.carry.end(), got.begin(), got.end());
    e.in = e.carry;
  }
  return Ok();
}

Status TlsConn::FlushLocked() {
  flush_wanted_ = false;
  if (write_err_) return Fail(*write_err_);
  std::vector<uint8_t>& chunk = flush_buf_;
  for (;;) {
    {
      // The records go out of the engine whole; the engine goes on with
      // the emptied buffer of the last flush.
      std::lock_guard el(engine_->mu);
      if (engine_->out.empty()) return Ok();
      chunk.clear();
      chunk.swap(engine_->out);
    }
    if (auto st = base::WriteFull(*carrier_, chunk); !st) {
      write_err_ = closed_ ? base::ErrClosed() : st.error();
      return Fail(*write_err_);
    }
  }
}

// Output that a read produced (an alert, a key update answer) goes out
// through whoever holds the write side: now, if nobody does, else by the
// holder on its way out (it checks flush_wanted_ after unlocking).
void TlsConn::FlushFromReader() {
  flush_wanted_ = true;
  while (flush_wanted_) {
    std::unique_lock w(write_mu_, std::try_to_lock);
    if (!w.owns_lock()) return;
    (void)FlushLocked();
  }
}

// ---- Read / Write ----------------------------------------------------------------

namespace {

// What a failed SSL_read means for the reader, under the engine's lock:
// nothing (it wants more input), the peer's close, or a failure.
std::optional<Error> ReadFailure(const TlsConn::Engine& engine, int serr) {
  if (serr == SSL_ERROR_ZERO_RETURN) return base::ErrEOF();
  if (serr == SSL_ERROR_WANT_READ || serr == SSL_ERROR_WANT_WRITE) return std::nullopt;
  return engine.callback_err ? *engine.callback_err : base::OpenSSLError("tls");
}

}  // namespace

Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (closed_) return Fail(base::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return Fail(st.error());
  if (buf.empty()) return 0;
  std::lock_guard rl(read_mu_);
  if (read_err_) return Fail(*read_err_);
  for (;;) {
    if (closed_) return Fail(base::ErrClosed());
    size_t n = 0;
    int rc, serr = SSL_ERROR_NONE;
    bool pending_out;
    std::optional<Error> failure;
    {
      std::lock_guard el(engine_->mu);
      base::ClearOpenSSLErrors();
      rc = SSL_read_ex(engine_->ssl, buf.data(), buf.size(), &n);
      if (rc != 1) {
        serr = SSL_get_error(engine_->ssl, rc);
        failure = ReadFailure(*engine_, serr);
        base::ClearOpenSSLErrors();
      }
      // One call decrypts one record: go on with the records already
      // received, so that a large read is one hand-over to the caller
      // rather than one per record. What ends this (no whole record left,
      // the peer's close, a failure) is the next call's to report.
      while (rc == 1 && n < buf.size() && !engine_->in.empty()) {
        size_t more = 0;
        const int rc2 = SSL_read_ex(engine_->ssl, buf.data() + n, buf.size() - n, &more);
        if (rc2 != 1) {
          if (auto later = ReadFailure(*engine_, SSL_get_error(engine_->ssl, rc2))) read_err_ = *later;
          base::ClearOpenSSLErrors();
          break;
        }
        n += more;
      }
      pending_out = !engine_->out.empty();
    }
    if (pending_out) FlushFromReader();
    if (rc == 1) return n;
    if (failure) {
      read_err_ = *failure;
      return Fail(*failure);
    }
    if (serr == SSL_ERROR_WANT_READ) {
      if (auto st = FeedFromCarrier(); !st) {
        // A time-out leaves the session usable; the end of the carrier
        // does not.
        if (base::Is(st.error(), base::ErrUnexpectedEOF())) read_err_ = st.error();
        return Fail(st.error());
      }
    }
  }
}

Result<size_t> TlsConn::Write(std::span<const uint8_t> buf) {
  if (closed_) return Fail(base::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return Fail(st.error());
  Result<size_t> result = buf.size();
  {
    std::lock_guard wl(write_mu_);
    if (write_err_) return Fail(*write_err_);
    if (write_shut_) return Fail(kShutdownText);
    size_t batched = 0;  // plaintext bytes in records not yet flushed
    for (size_t off = 0; off < buf.size() && result; off += kRecordChunk) {
      size_t len = std::min(kRecordChunk, buf.size() - off);
      size_t written = 0;
      {
        std::lock_guard el(engine_->mu);
        base::ClearOpenSSLErrors();
        if (SSL_write_ex(engine_->ssl, buf.data() + off, len, &written) != 1 || written != len) {
          write_err_ = base::OpenSSLError("tls");
          result = Fail(*write_err_);
          break;
        }
      }
      batched += len;
      // A short tail (the framing a layer above added to a full batch)
      // joins its batch rather than going out in a write of its own.
      const size_t rest = buf.size() - off - len;
      if (rest > 0 && (batched + std::min(rest, kRecordChunk) <= kFlushBatch || rest <= kBatchTail)) continue;
      batched = 0;
      if (auto st = FlushLocked(); !st) result = Fail(st.error());
    }
  }
  if (flush_wanted_) FlushFromReader();
  return result;
}

// ---- closing ---------------------------------------------------------------------

Status TlsConn::Close() {
  if (closed_.exchange(true)) return Fail(base::ErrClosed());
  if (handshake_done_ && !handshake_err_) {
    // A write in progress keeps the lock; then no close_notify is sent, as
    // it could land in the middle of that write's records.
    std::unique_lock w(write_mu_, std::try_to_lock);
    if (w.owns_lock() && !write_err_ && !write_shut_) {
      (void)carrier_->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
      {
        std::lock_guard el(engine_->mu);
        base::ClearOpenSSLErrors();
        (void)SSL_shutdown(engine_->ssl);
        base::ClearOpenSSLErrors();
      }
      (void)FlushLocked();
      write_shut_ = true;
    }
  }
  return carrier_->Close();
}

Status TlsConn::CloseWrite() {
  if (closed_) return Fail(base::ErrClosed());
  if (auto st = EnsureHandshake(); !st) return st;
  {
    std::lock_guard wl(write_mu_);
    if (write_err_) return Fail(*write_err_);
    if (write_shut_) return Fail(kShutdownText);
    {
      std::lock_guard el(engine_->mu);
      base::ClearOpenSSLErrors();
      if (SSL_shutdown(engine_->ssl) < 0) return Fail(base::OpenSSLError("tls: close write"));
      base::ClearOpenSSLErrors();
    }
    write_shut_ = true;
    if (auto st = FlushLocked(); !st) return st;
  }
  if (flush_wanted_) FlushFromReader();
  if (auto* cw = FacetOf<CloseWriter>(*carrier_)) return cw->CloseWrite();
  return Ok();
}

void TlsConn::WithSsl(const std::function<void(SSL*)>& f) {
  std::lock_guard el(engine_->mu);
  f(engine_->ssl);
}

// ---- state -----------------------------------------------------------------------

netio::ConnectionState StateOfSsl(SSL* ssl, TlsRole role) {
  netio::ConnectionState cs;
  cs.handshake_complete = SSL_is_init_finished(ssl);
  cs.version = static_cast<uint16_t>(SSL_version(ssl));
  cs.did_resume = SSL_session_reused(ssl) == 1;
  int nid = static_cast<int>(SSL_get_negotiated_group(ssl));
  if (nid > 0) {
    cs.group = GroupCodePoint(nid);
    if (const char* name = SSL_group_to_name(ssl, nid)) cs.group_name = name;
  }
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl))
    if (const char* name = SSL_CIPHER_standard_name(c)) cs.cipher_suite = name;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn && alpn_len) {
    cs.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    // libssl reports a protocol only when the server selected one of ours.
    cs.negotiated_protocol_is_mutual = true;
  }
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) cs.server_name = sni;
  // On a client the peer's chain includes its leaf; on a server it does not.
  if (role == TlsRole::kServer)
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) cs.peer_certificates.push_back(Der(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(chain); ++i) cs.peer_certificates.push_back(Der(sk_X509_value(chain, i)));
  return cs;
}

bool TlsConn::PeerCredentialsArrived() {
  std::lock_guard el(engine_->mu);
  return engine_->peer_credentials;
}

netio::ConnectionState TlsConn::ConnectionState() {
  const bool ok = handshake_done_ && !handshake_err_;
  std::lock_guard el(engine_->mu);
  SSL* ssl = engine_->ssl;
  netio::ConnectionState cs = StateOfSsl(ssl, engine_->role);
  cs.handshake_complete = ok && cs.handshake_complete;
  if (SSL_is_init_finished(ssl)) {
    std::shared_ptr<Engine> engine = engine_;
    cs.export_keying_material = [engine](std::string_view label, std::span<const uint8_t> context,
                                         size_t length) -> Result<std::vector<uint8_t>> {
      std::vector<uint8_t> out(length);
      std::lock_guard el(engine->mu);
      base::ClearOpenSSLErrors();
      if (SSL_export_keying_material(engine->ssl, out.data(), out.size(), label.data(), label.size(),
                                     context.data(), context.size(), 1) != 1)
        return Fail(base::OpenSSLError("tls: export keying material"));
      return out;
    };
  }
  return cs;
}

}  // namespace brantel::netio
