// The QUIC path connection: one QUIC connection (ngtcp2, with the TLS 1.3
// handshake run by OpenSSL through the bridge) over a datagram path, with
// one bidirectional stream, seen as a byte stream with a TLS state.
//
// Threads: one driver thread per connection owns the ngtcp2 object and is
// the only one to call it; it sleeps in poll on the path's descriptor and
// an eventfd that Read, Write, deadline changes, the path's end and Close
// signal. The stream's bytes pass between the driver and the callers under
// one lock, which the driver also holds around its ngtcp2 calls (never
// around poll).
//
// Datagrams from any address other than the path's selected remote are
// dropped and counted; a datagram the transport would send anywhere else is
// refused ("QUIC write outside selected ICE peer").
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/netio/conn.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/quic/tls_bridge.h"

namespace brantel::transport::icequic {

inline constexpr std::string_view kWriteOutsidePeer = "QUIC write outside selected ICE peer";
inline constexpr std::string_view kUnreachable = "QUIC handshake unreachable";
inline constexpr std::string_view kFailedClosed = "QUIC endpoint handshake failed closed";
inline constexpr std::string_view kProfileMismatch = "QUIC does not meet original fresh hybrid endpoint profile";

// Payload of a "QUIC endpoint handshake failed closed" error that came
// before the peer sent any of its credentials (netio::IsCredentialMessage):
// a close, an alert or a protocol error that nothing verified stands
// behind, which tells of no impostor.
struct RefusedBeforeCredentials {};

// How long Close waits for the peer to acknowledge the stream data still
// queued or in flight before the close packet goes out regardless.
inline constexpr std::chrono::seconds kCloseLinger{5};

// The QUIC settings of the path connection; the rest stays ngtcp2's own.
struct Config {
  std::chrono::nanoseconds handshake_idle_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);
  uint64_t incoming_bidi_streams = 1;
  uint64_t incoming_uni_streams = 0;  // none
  uint64_t initial_stream_window = 262144;
  uint64_t max_stream_window = 1048576;
  uint64_t initial_connection_window = 262144;
  uint64_t max_connection_window = 1048576;
  size_t initial_packet_size = 1200;
  bool path_mtu_discovery = false;
  bool zero_rtt = false;
};
Config config();

// What a connection has done so far, for benchmarks and tests.
struct Stats {
  uint64_t datagrams_sent = 0, datagrams_received = 0;
  size_t largest_datagram = 0;  // sent
  uint64_t lost_packets = 0;    // of the stream, declared lost and sent again
  // The congestion controller's view, now and at its largest.
  uint64_t cwnd = 0, bytes_in_flight = 0, largest_in_flight = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  // The credit this side grants its peer beyond what it has read (the
  // receive window), now and at its largest.
  uint64_t receive_window = 0, largest_receive_window = 0;
  uint64_t unread = 0;  // received stream bytes the reader has not taken yet
  // Why sending stopped, counted per round of the driver that had stream
  // data left: the peer's window, or the congestion window and pacing.
  uint64_t flow_blocked = 0, congestion_blocked = 0;
  // Writes that waited because the unacknowledged bytes had reached their
  // bound.
  uint64_t writer_waits = 0;
};

// The path as the QUIC transport sees it: datagrams only from the selected
// remote (normalised addresses compared), writes only to it.
class packetConn {
 public:
  explicit packetConn(std::shared_ptr<DatagramPath> path) : path_(std::move(path)) {}
  // The next datagram of the selected remote; others are dropped.
  Result<std::optional<size_t>> Read(std::span<uint8_t> buf);
  // Errors: ErrClosed() without a remote; "QUIC write outside selected ICE
  // peer" for another address; the path's own.
  Status WriteTo(std::span<const uint8_t> datagram, const AddrPort& to);
  // Consecutive datagrams of `segment` bytes (the last may be shorter), as
  // the path's WriteSegments; the same checks.
  Status WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to);
  uint64_t Dropped() const { return dropped_; }
  DatagramPath& Path() const { return *path_; }

 private:
  std::shared_ptr<DatagramPath> path_;
  std::atomic<uint64_t> dropped_ = 0;
};

// What a server recorded of its client's first flight.
struct PeerRecord {
  ngtcp2_transport_params params{};
  size_t first_datagram_size = 0;
};

class Conn final : public netio::Conn,
                   public netio::CloseWriter,
                   public netio::ConnectionStateSource,
                   public netio::HandshakeRunner,
                   public netio::SessionScoper,
                   public std::enable_shared_from_this<Conn> {
 public:
  struct Options {
    std::shared_ptr<SSL_CTX> tls;  // the profile (kept alive here)
    BridgeOptions bridge;          // role, per-connection settings and check
    std::string scope;             // the path binding value
    int offer_version = 0;
    Config settings = config();
  };

  // Starts the driver: a client sends its first flight at once, a server
  // waits for its client's. A client's per-connection settings run here.
  static Result<std::shared_ptr<Conn>> Start(std::shared_ptr<DatagramPath> path, Options options);
  ~Conn() override;

  // Waits until the handshake is complete and, for a client, its stream is
  // open (a server's appears with the client's first bytes). Errors: the handshake's
  // (see dialQUIC), or the context's: its deadline as unreachable, a
  // cancellation as it is.
  Status WaitEstablished(const base::Context& ctx);

  // netio::Conn. Close runs once and always succeeds: reads and writes end
  // at once; the stream data already written goes out first (until the
  // peer has acknowledged it, for at most kCloseLinger), then the QUIC
  // connection closes with application error 0 "closed", then the path.
  Status Close() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Sends the stream's end; reading goes on.
  Status CloseWrite() override;
  Status SetDeadline(netio::TimePoint t) override;
  Status SetReadDeadline(netio::TimePoint t) override;
  Status SetWriteDeadline(netio::TimePoint t) override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

  netio::ConnectionState ConnectionState() override;
  // The context's error when it has ended; else the check of the finished
  // handshake against the profile (TLS 1.3, X25519MLKEM768, no resumption,
  // "brantel/1"): "QUIC does not meet original fresh hybrid endpoint profile".
  Status HandshakeContext(const base::Context& ctx) override;
  // "brantel ICE QUIC v%d/%s" with the own offer's version and the scope.
  std::string SessionScope() override;
  // The path binding value.
  const std::string& Generation() const { return options_.scope; }

  // Closes with an application error code and reason (as Close).
  void CloseWith(uint64_t code, std::string reason);
  uint64_t DroppedDatagrams() const { return packets_.Dropped(); }
  // A server's record of its client's transport parameters.
  std::optional<PeerRecord> Peer() const;
  Stats Statistics() const;

  struct Private;
  Conn(Private, std::shared_ptr<DatagramPath> path, Options options);

  // ngtcp2's callbacks (trampolines in the source).
  int OnClientInitial();
  int OnCryptoData(ngtcp2_crypto_level level, std::span<const uint8_t> data);
  int OnStreamData(uint32_t flags, int64_t stream_id, std::span<const uint8_t> data);
  int OnAcked(int64_t stream_id, uint64_t offset, uint64_t datalen);
  int OnStreamOpen(int64_t stream_id);
  int OnStreamClose(int64_t stream_id, bool app_error, uint64_t code);
  int OnStreamReset(int64_t stream_id, uint64_t code);

 private:
  enum class Ending { kClosed, kUnreachable, kRefused };

  Status Setup();
  void Run();
  void Wake();
  void PathEnded();
  Status ReadBatch();
  bool ProcessIncoming(uint64_t now);
  bool AcceptFirst(std::span<const uint8_t> datagram, uint64_t now);
  bool ForgetUnstartedServer(int rv);
  bool Flush(uint64_t now);
  Status SendQueued();
  bool SendRound();
  void SendClose(const ngtcp2_connection_close_error& ccerr, uint64_t now);
  bool CloseDueLocked(uint64_t now);
  void EndLocked(Ending kind, Error err);
  void EndFromLibrary(int rv, uint64_t now);
  void AfterProgressLocked();
  void GrantCreditLocked(uint64_t now);
  Error HandshakeError(Ending kind, const Error& err) const;
  bool WaitLocked(std::unique_lock<std::mutex>& lock, netio::TimePoint deadline);

  packetConn packets_;
  std::shared_ptr<DatagramPath> path_;
  Options options_;
  std::shared_ptr<TlsBridge> bridge_;
  ngtcp2_conn* conn_ = nullptr;  // driver thread only (and under mu_)
  bool crypto_received_ = false;  // the peer's handshake data has begun (driver thread)
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_path ngpath_{};
  AddrPort remote_;
  base::UniqueFd wake_;
  std::thread driver_;
  std::once_flag close_once_;
  base::AfterFuncHandle path_watch_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_:
  bool established_ = false;  // handshake complete (and a client's stream open)
  bool handshake_done_ = false;
  std::optional<Error> ended_;  // the connection is over: why
  std::optional<Error> read_err_, write_err_;
  bool close_requested_ = false;
  uint64_t close_code_ = 0;
  std::string close_reason_;
  uint64_t close_by_ = 0;  // the close's time limit once it began (driver clock)
  bool path_ended_ = false;
  int64_t stream_id_ = -1;
  std::deque<Bytes> rx_;
  size_t rx_head_ = 0;  // consumed bytes of rx_.front()
  size_t rx_size_ = 0;
  bool rx_fin_ = false;
  uint64_t rx_credit_ = 0;  // consumed, not yet given back to the peer
  // The receive window (credit beyond the bytes read) and how it grows: by
  // doubling, when the reader took half of it within a few round trips.
  uint64_t rx_window_ = 0;
  uint64_t rx_epoch_consumed_ = 0, rx_epoch_start_ = 0;
  std::deque<Bytes> tx_;  // unacknowledged bytes from tx_acked_ on
  uint64_t tx_acked_ = 0, tx_sent_ = 0, tx_end_ = 0;
  size_t tx_front_acked_ = 0;  // acknowledged bytes of tx_.front()
  bool fin_wanted_ = false, fin_sent_ = false;
  netio::TimePoint read_deadline_{}, write_deadline_{};
  std::optional<netio::ConnectionState> state_;
  std::optional<PeerRecord> peer_;
  Stats stats_;
  bool notify_ = false;  // the round changed what readers or writers wait for

  // The driver's own: datagrams read this round (offset and size in the
  // arena), and the packets written, waiting to be sent.
  std::vector<uint8_t> rx_arena_;
  std::vector<std::pair<size_t, size_t>> rx_batch_;
  std::vector<uint8_t> tx_batch_;
  std::vector<size_t> tx_sizes_;
};

// Dials QUIC over `path` to its remote with a copy of the TLS client
// configuration (its server name and certificate checks apply unchanged),
// opens the stream, wraps it and checks the profile. The `Conn` owns the
// path from then on and closes when the path ends. Errors:
//   "%w: QUIC handshake unreachable" (ErrPathUnavailable) for a handshake
//     time-out, the context's deadline, a socket error, the path ending;
//   "QUIC endpoint handshake failed closed: %w" for a TLS or QUIC refusal,
//     ours or the peer's (with RefusedBeforeCredentials when it came
//     before the peer's credentials);
//   the context's cancellation as it is; the profile check's error.
// Every failure closes the path.
Result<std::shared_ptr<Conn>> dialQUIC(const base::Context& ctx, std::shared_ptr<DatagramPath> path,
                                       const securechannel::ClientConfiguration& tls, std::string scope,
                                       int offer_version);

// The server's side (the test Agent's): waits under ctx for a client on
// `path` and its stream; the same errors.
Result<std::shared_ptr<Conn>> acceptQUIC(const base::Context& ctx, std::shared_ptr<DatagramPath> path,
                                         std::shared_ptr<SSL_CTX> tls, BridgeOptions bridge, std::string scope,
                                         int offer_version);

}  // namespace brantel::transport::icequic
