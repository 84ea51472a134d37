// TLS over any Conn: OpenSSL reads and writes the carrier's bytes through
// BIOs of our own.
//
// The carrier is read and written only by this connection's own calls; the
// OpenSSL object is touched only under a lock that is never held while
// waiting on the carrier, so one thread can read while another writes.
//
// Errors: carrier errors pass through unchanged (ErrTimeout() on a deadline,
// ErrClosed() after Close). A read deadline leaves the session intact; a
// failed or timed-out write leaves the write side broken (later writes
// repeat that error), as a record may have been cut. The peer's close_notify
// is ErrEOF(); a carrier that ends without one is ErrUnexpectedEOF().
// OpenSSL failures read "tls: <reasons>" (handshake failures
// "tls handshake: <reasons>"), unless a configuration callback recorded its
// own error with SetTlsError, which is then returned as it is.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/netio/conn.h"
#include "internal/netio/read_buffer.h"

namespace brantel::netio {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS 1.3-only context in the default library context, with the
// X25519MLKEM768 group available (EnsureHybridGroup runs first). Groups,
// certificates, verification and ALPN are left to the caller.
Result<SslCtxPtr> NewTlsContext(bool server);

enum class TlsRole { kClient, kServer };

// True for a handshake message (`msg` starts with its type) in which a
// peer shows what the other side verifies: its certificate, its signature
// over the handshake, its Finished. A handshake that failed before the
// peer sent one failed on nothing that could be checked: a reset, the end
// of the stream, a time-out, an alert, or bytes that are not TLS.
bool IsCredentialMessage(int content_type, std::span<const uint8_t> msg);

// What `ssl` has negotiated so far, without the exporter; handshake_complete
// is OpenSSL's own view. For connections that drive OpenSSL themselves.
ConnectionState StateOfSsl(SSL* ssl, TlsRole role);

struct TlsOptions {
  TlsRole role = TlsRole::kClient;
  // Per-connection settings before the handshake (server name, host check,
  // verify callback data); runs with the connection's SSL object.
  std::function<Status(SSL*)> configure;
  // Runs once the handshake completed its own checks; an error fails the
  // handshake (and every later call) with that error.
  std::function<Status(const netio::ConnectionState&)> verify_connection;
};

class TlsConn final : public Conn, public CloseWriter, public ConnectionStateSource, public HandshakeRunner {
 public:
  // `ctx` gets one more reference; the carrier is owned from here on (Close
  // closes it).
  static Result<std::shared_ptr<TlsConn>> New(SSL_CTX* ctx, std::shared_ptr<Conn> carrier, TlsOptions options);
  ~TlsConn() override;

  // Runs the handshake once; later calls return the first result. When ctx
  // ends first, the carrier is closed and the result is ctx's error.
  Status HandshakeContext(const base::Context& ctx) override;
  Status Handshake() { return HandshakeContext(base::Background()); }

  // Both run the handshake first if it has not run.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;

  // Sends close_notify when no write is in progress (bounded by 5 s), then
  // closes the carrier. A second Close fails with ErrClosed().
  Status Close() override;
  // Sends close_notify, then half-closes the carrier if it can. Reading goes
  // on; later writes fail with "tls: protocol is shutdown".
  Status CloseWrite() override;

  Status SetReadDeadline(TimePoint t) override { return carrier_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return carrier_->SetWriteDeadline(t); }
  Status SetDeadline(TimePoint t) override { return carrier_->SetDeadline(t); }
  Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }

  netio::ConnectionState ConnectionState() override;

  // Whether the peer has sent one of its credential messages (see
  // IsCredentialMessage) in the handshake so far.
  bool PeerCredentialsArrived();

  // Runs f with the SSL object under the connection's lock (for settings and
  // queries not covered above). f must not block.
  void WithSsl(const std::function<void(SSL*)>& f);

  const std::shared_ptr<Conn>& Carrier() const { return carrier_; }

  struct Engine;
  struct Private;
  TlsConn(Private, std::shared_ptr<Engine> engine, std::shared_ptr<Conn> carrier, TlsOptions options);

 private:
  Status RunHandshake();
  Status EnsureHandshake();
  Status FlushLocked();
  void FlushFromReader();
  Status FeedFromCarrier();

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Conn> carrier_;
  TlsOptions options_;

  std::mutex handshake_mu_;
  std::atomic<bool> handshake_done_ = false;
  std::optional<Error> handshake_err_;  // under handshake_mu_; read after handshake_done_

  std::mutex read_mu_;   // one reader on the carrier at a time
  std::mutex write_mu_;  // one writer on the carrier at a time; orders outgoing bytes
  std::optional<Error> write_err_;  // under write_mu_
  std::optional<Error> read_err_;   // under read_mu_
  bool write_shut_ = false;         // under write_mu_
  std::atomic<bool> flush_wanted_ = false;
  std::atomic<bool> closed_ = false;
  ReadBuffer read_buf_;             // under read_mu_
  std::vector<uint8_t> flush_buf_;  // under write_mu_
};

}  // namespace brantel::netio
