#include "internal/transport/quic/quic.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/transport/quic/internal.h"

namespace brantel::transport::icequic {

struct Conn::Private {};

namespace {

constexpr size_t kMaxDatagram = 65536;
// Unacknowledged bytes a writer may leave behind. More than the peer's
// largest window plus what a round trip acknowledges, so that a writer is
// held by the peer's window and the congestion window, never by waiting
// for acknowledgements of bytes that the window already let through.
constexpr size_t kMaxBuffered = 4 << 20;
// The receive window doubles when the reader took half of it within this
// many smoothed round trips: the peer was held by the window, not by the
// path or the reader.
constexpr uint64_t kGrowthRtts = 4;
// Bytes read that are worth a round of the driver to give back at once.
constexpr uint64_t kCreditWake = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr int kReadBurst = 64;
constexpr int kWriteBurst = 64;
// Datagrams read per round go into one arena, each with room for the
// largest; those written per round into one buffer, sent in batches of at
// most this many (well inside what one segmentation-offload call takes).
constexpr size_t kReadArena = 256 * 1024 + kMaxDatagram;
constexpr size_t kSegmentsPerSend = 48;
constexpr size_t kCidSize = 16;

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Conn* Self(void* user_data) { return static_cast<Conn*>(user_data); }

int ClientInitialCb(ngtcp2_conn*, void* u) { return Self(u)->OnClientInitial(); }
int RecvClientInitialCb(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  return InstallInitialKeys(conn, {dcid->data, dcid->datalen}, true);
}
int RecvCryptoCb(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len, void* u) {
  return Self(u)->OnCryptoData(level, {data, len});
}
int RecvStreamCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* u, void*) {
  return Self(u)->OnStreamData(flags, id, {data, len});
}
int AckedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u, void*) {
  return Self(u)->OnAcked(id, offset, len);
}
int StreamOpenCb(ngtcp2_conn*, int64_t id, void* u) { return Self(u)->OnStreamOpen(id); }
int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
  return Self(u)->OnStreamClose(id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, code);
}
int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
  return Self(u)->OnStreamReset(id, code);
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  SetCryptoCallbacks(cb);
  if (server)
    cb.recv_client_initial = RecvClientInitialCb;
  else
    cb.client_initial = ClientInitialCb;
  cb.recv_crypto_data = RecvCryptoCb;
  cb.recv_stream_data = RecvStreamCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_open = StreamOpenCb;
  cb.stream_close = StreamCloseCb;
  cb.stream_reset = StreamResetCb;
  return cb;
}

void Settings(const Config& c, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.handshake_timeout = static_cast<ngtcp2_duration>(c.handshake_idle_timeout.count());
  s.max_tx_udp_payload_size = c.initial_packet_size;
  s.no_pmtud = c.path_mtu_discovery ? 0 : 1;
  // The windows grow here, not in ngtcp2 (GrantCreditLocked), up to
  // c.max_stream_window and c.max_connection_window. ngtcp2 keeps its
  // window at the initial size and announces more credit whenever half of
  // that has been read: with the grown window that is every eighth of it,
  // so the peer always has most of the window to send into. Its own
  // growth would announce only every half window, and a sender waiting
  // for half a window each round trip keeps half of it in flight.
  s.max_window = 0;
  s.max_stream_window = 0;
  // BBR: cubic reads every lost datagram as congestion, and on a path that
  // loses one in a hundred for other reasons (radio, a busy hop) it keeps
  // the congestion window at a few packets.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = c.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = c.initial_stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = c.initial_connection_window;
  p.initial_max_streams_bidi = c.incoming_bidi_streams;
  p.initial_max_streams_uni = c.incoming_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(c.max_idle_timeout.count());
}

std::string CloseText(const ngtcp2_connection_close_error& cc) {
  std::string text = "QUIC peer closed the connection: ";
  char code[32];
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::snprintf(code, sizeof code, "application error %llu", static_cast<unsigned long long>(cc.error_code));
  } else if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 256) {
    std::snprintf(code, sizeof code, "TLS alert %llu",
                  static_cast<unsigned long long>(cc.error_code - NGTCP2_CRYPTO_ERROR));
  } else {
    std::snprintf(code, sizeof code, "error 0x%llx", static_cast<unsigned long long>(cc.error_code));
  }
  text += code;
  if (cc.reason && cc.reasonlen) text += " (" + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen) + ")";
  return text;
}

}  // namespace

Config config() { return Config{}; }

// ---- packetConn ------------------------------------------------------------------

Result<std::optional<size_t>> packetConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    AddrPort from;
    auto n = path_->ReadFrom(buf, from);
    if (!n || !*n) return n;
    const auto remote = path_->Remote();
    if (remote && Normalize(*remote) == Normalize(from)) return n;
    ++dropped_;
  }
}

Status packetConn::WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) {
  const auto remote = path_->Remote();
  if (!remote) return base::Fail(base::ErrClosed());
  if (Normalize(*remote) != Normalize(to)) return base::Fail(std::string(kWriteOutsidePeer));
  return path_->WriteTo(datagram, *remote);
}

Status packetConn::WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) {
  const auto remote = path_->Remote();
  if (!remote) return base::Fail(base::ErrClosed());
  if (Normalize(*remote) != Normalize(to)) return base::Fail(std::string(kWriteOutsidePeer));
  return path_->WriteSegments(datagrams, segment, *remote);
}

// ---- setup -----------------------------------------------------------------------

Result<std::shared_ptr<Conn>> Conn::Start(std::shared_ptr<DatagramPath> path, Options options) {
  auto conn = std::make_shared<Conn>(Private{}, std::move(path), std::move(options));
  if (auto st = conn->Setup(); !st) {
    conn->path_->Close();
    return base::Fail(st.error());
  }
  conn->driver_ = std::thread([c = conn.get()] { c->Run(); });
  std::weak_ptr<Conn> weak = conn;
  conn->path_watch_ = base::AfterFunc(conn->path_->Done(), [weak] {
    if (auto c = weak.lock()) c->PathEnded();
  });
  return conn;
}

Conn::Conn(Private, std::shared_ptr<DatagramPath> path, Options options)
    : packets_(path), path_(std::move(path)), options_(std::move(options)) {
  rx_window_ = std::min(options_.settings.initial_stream_window, options_.settings.initial_connection_window);
  stats_.receive_window = stats_.largest_receive_window = rx_window_;
}

Status Conn::Setup() {
  wake_ = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.Valid()) return base::Fail(base::ErrnoError(errno, "quic: eventfd"));
  auto bridge = TlsBridge::New(options_.tls.get(), options_.bridge);
  if (!bridge) return base::Fail(bridge.error());
  bridge_ = *bridge;
  if (!ToSockaddr(path_->Local(), local_sa_, local_len_)) return base::Fail("quic: invalid local address");
  ngpath_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  ngpath_.local.addrlen = local_len_;
  ngpath_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  if (options_.bridge.role == netio::TlsRole::kServer) return base::Ok();  // on the first datagram

  auto remote = path_->Remote();
  if (!remote) return base::Fail(base::ErrClosed());
  remote_ = Normalize(*remote);
  if (!ToSockaddr(remote_, remote_sa_, remote_len_)) return base::Fail("quic: invalid remote address");
  ngpath_.remote.addrlen = remote_len_;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidSize;
  scid.datalen = kCidSize;
  if (!RandomBytes({dcid.data, kCidSize}) || !RandomBytes({scid.data, kCidSize}))
    return base::Fail("quic: random connection id");
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  Settings(options_.settings, s, p);
  const ngtcp2_callbacks cb = Callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ngpath_, kQuicVersion1, &cb, &s, &p, nullptr, this); rv)
    return base::Fail(std::string("quic: new connection: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.settings.keep_alive.count()));
  bridge_->Attach(conn_);
  return base::Ok();
}

Conn::~Conn() {
  (void)Close();
  if (driver_.joinable()) {
    if (driver_.get_id() == std::this_thread::get_id())
      driver_.detach();
    else
      driver_.join();
  }
  path_watch_.Stop();
  if (conn_) ngtcp2_conn_del(conn_);
}

// ---- ngtcp2 callbacks (driver thread, mu_ held) ----------------------------------

int Conn::OnClientInitial() { return bridge_->Start(); }

int Conn::OnCryptoData(ngtcp2_crypto_level level, std::span<const uint8_t> data) {
  crypto_received_ = true;
  return bridge_->Receive(level, data);
}

int Conn::OnStreamData(uint32_t flags, int64_t stream_id, std::span<const uint8_t> data) {
  if (stream_id != stream_id_) {
    // Only the one stream carries bytes; anything else is a peer's mistake.
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  if (!data.empty()) {
    rx_.emplace_back(data.begin(), data.end());
    rx_size_ += data.size();
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) rx_fin_ = true;
  notify_ = true;
  return 0;
}

int Conn::OnAcked(int64_t stream_id, uint64_t offset, uint64_t datalen) {
  if (stream_id != stream_id_) return 0;
  uint64_t acked = offset + datalen;
  while (tx_acked_ < acked && !tx_.empty()) {
    const size_t left = tx_.front().size() - tx_front_acked_;
    const uint64_t take = std::min<uint64_t>(left, acked - tx_acked_);
    tx_front_acked_ += take;
    tx_acked_ += take;
    if (tx_front_acked_ == tx_.front().size()) {
      tx_.pop_front();
      tx_front_acked_ = 0;
    }
  }
  notify_ = true;
  return 0;
}

int Conn::OnStreamOpen(int64_t stream_id) {
  if (stream_id_ < 0 && ngtcp2_is_bidi_stream(stream_id)) {
    stream_id_ = stream_id;
    AfterProgressLocked();
  }
  return 0;
}

int Conn::OnStreamClose(int64_t stream_id, bool app_error, uint64_t code) {
  if (stream_id != stream_id_) return 0;
  if (app_error && code != 0) {
    Error e("QUIC stream closed by peer with error " + std::to_string(code));
    if (!read_err_) read_err_ = e;
    if (!write_err_) write_err_ = e;
  } else if (!write_err_ && tx_end_ != tx_acked_) {
    write_err_ = Error("QUIC stream closed");
  }
  cv_.notify_all();
  return 0;
}

int Conn::OnStreamReset(int64_t stream_id, uint64_t code) {
  if (stream_id != stream_id_) return 0;
  if (!read_err_) read_err_ = base::ErrnoError(ECONNRESET, "read: stream reset with error " + std::to_string(code));
  cv_.notify_all();
  return 0;
}

// ---- the driver ------------------------------------------------------------------

void Conn::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void Conn::PathEnded() {
  bool established;
  {
    std::lock_guard lock(mu_);
    path_ended_ = true;
    established = established_;
  }
  Wake();
  // An open connection ends with its path: closed, as by the owner.
  if (established) netio::CloseInBackground(shared_from_this());
}

Error Conn::HandshakeError(Ending kind, const Error& err) const {
  if (kind == Ending::kUnreachable) {
    std::string text = ErrPathUnavailable().Text() + ": " + std::string(kUnreachable);
    if (!err.SameAs(ErrPathUnavailable())) text += ": " + err.Text();
    return Error::WithCause(std::move(text), ErrPathUnavailable());
  }
  if (kind == Ending::kRefused) {
    Error refused = base::Wrap(kFailedClosed, err);
    if (bridge_ && !bridge_->PeerCredentialsArrived())
      return Error::WithPayload(refused.Text(), RefusedBeforeCredentials{}, &refused);
    return refused;
  }
  return err;
}

void Conn::EndLocked(Ending kind, Error err) {
  if (ended_) return;
  ended_ = established_ ? (kind == Ending::kClosed ? err : Error::WithCause("quic: " + err.Text(), err))
                        : HandshakeError(kind, err);
  if (!read_err_) read_err_ = established_ ? *ended_ : base::ErrClosed();
  if (!write_err_) write_err_ = established_ ? *ended_ : base::ErrClosed();
  cv_.notify_all();
}

// Sends the packets Flush wrote, runs of equal size (the last of a run
// may be shorter) in one call each. The driver's alone: the lock is not
// needed, and not held by the caller of a round (the close holds it).
Status Conn::SendQueued() {
  size_t at = 0, i = 0;
  Status result = base::Ok();
  while (i < tx_sizes_.size() && result) {
    const size_t segment = tx_sizes_[i];
    size_t len = segment, count = 1;
    ++i;
    while (i < tx_sizes_.size() && count < kSegmentsPerSend && tx_sizes_[i] <= segment &&
           tx_sizes_[i - 1] == segment) {
      len += tx_sizes_[i];
      ++count;
      ++i;
    }
    result = packets_.WriteSegments({tx_batch_.data() + at, len}, segment, remote_);
    at += len;
  }
  tx_sizes_.clear();
  return result;
}

// SendQueued from a round without the lock; false when the connection
// ended.
bool Conn::SendRound() {
  if (tx_sizes_.empty()) return true;
  auto st = SendQueued();
  if (st) return true;
  std::lock_guard lock(mu_);
  EndLocked(Ending::kUnreachable, st.error());
  return false;
}

void Conn::SendClose(const ngtcp2_connection_close_error& ccerr, uint64_t now) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now);
  (void)SendQueued();  // what was written before goes first
  if (n > 0) (void)packets_.WriteTo({buf.data(), static_cast<size_t>(n)}, remote_);
}

// A failure reported by ngtcp2 (a read, a write or a timer).
void Conn::EndFromLibrary(int rv, uint64_t now) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    const bool clean = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && peer.error_code == 0;
    if (established_ && clean)
      EndLocked(Ending::kClosed, base::ErrEOF());
    else
      EndLocked(Ending::kRefused, Error(CloseText(peer)));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || (rv == NGTCP2_ERR_IDLE_CLOSE && !established_)) {
    EndLocked(Ending::kUnreachable, ErrPathUnavailable());
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    EndLocked(Ending::kClosed, Error("QUIC connection idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    EndLocked(Ending::kClosed, base::ErrClosed());
    return;
  }
  if (bridge_->Failure()) {
    const auto& failure = *bridge_->Failure();
    const std::string reason = failure.Text().substr(0, 200);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, bridge_->Alert().value_or(80), reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    SendClose(ccerr, now);
    EndLocked(Ending::kRefused, failure);
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  SendClose(ccerr, now);
  EndLocked(Ending::kRefused, Error(std::string("quic: ") + ngtcp2_strerror(rv)));
}

bool Conn::AcceptFirst(std::span<const uint8_t> datagram, uint64_t now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return false;  // not a client's Initial
  auto remote = path_->Remote();
  if (!remote) return false;
  remote_ = Normalize(*remote);
  if (!ToSockaddr(remote_, remote_sa_, remote_len_)) return false;
  ngpath_.remote.addrlen = remote_len_;
  ngtcp2_cid scid;
  scid.datalen = kCidSize;
  if (!RandomBytes({scid.data, kCidSize})) return false;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  Settings(options_.settings, s, p);
  s.initial_ts = now;
  p.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = Callbacks(true);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ngpath_, hd.version, &cb, &s, &p, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(options_.settings.keep_alive.count()));
  bridge_->Attach(conn_);
  peer_ = PeerRecord{};
  peer_->first_datagram_size = datagram.size();
  return true;
}

// A server's first datagrams may lack the start of the client's hello: with
// a post-quantum key share the hello spans two Initial datagrams, and the
// first of them can be lost or come second. ngtcp2 then asks for a Retry
// (NGTCP2_ERR_RETRY) or drops the connection (NGTCP2_ERR_DROP_CONN). Neither
// is the client's fault, and nothing has been sent yet: the state goes, and
// the client's retransmitted hello starts the connection afresh. Closing
// instead would tell a sound client it broke the protocol.
bool Conn::ForgetUnstartedServer(int rv) {
  if (options_.bridge.role != netio::TlsRole::kServer || crypto_received_) return false;
  if (rv != NGTCP2_ERR_RETRY && rv != NGTCP2_ERR_DROP_CONN) return false;
  bridge_->Attach(nullptr);
  ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  peer_.reset();
  return true;
}

// The datagrams waiting on the path, read without the lock (only the
// driver reads). An error ends the connection once those read before it
// are handled.
Status Conn::ReadBatch() {
  rx_batch_.clear();
  if (rx_arena_.empty()) rx_arena_.resize(kReadArena);
  size_t used = 0;
  for (int i = 0; (i < kReadBurst || packets_.Path().Pending()) && used + kMaxDatagram <= rx_arena_.size(); ++i) {
    auto n = packets_.Read(std::span<uint8_t>(rx_arena_.data() + used, kMaxDatagram));
    if (!n) return base::Fail(n.error());
    if (!*n) break;
    rx_batch_.emplace_back(used, **n);
    used += **n;
  }
  return base::Ok();
}

// False when the connection ended.
bool Conn::ProcessIncoming(uint64_t now) {
  for (const auto& [at, size] : rx_batch_) {
    ++stats_.datagrams_received;
    const std::span<const uint8_t> datagram(rx_arena_.data() + at, size);
    if (!conn_ && !AcceptFirst(datagram, now)) continue;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &ngpath_, &pi, datagram.data(), datagram.size(), now);
    if (rv != 0 && ForgetUnstartedServer(rv)) continue;
    if (rv != 0) {
      EndFromLibrary(rv, now);
      return false;
    }
    AfterProgressLocked();
  }
  rx_batch_.clear();
  return true;
}

// Notes what the handshake reached: the TLS state once complete, the
// client's stream, the server's record of its client's parameters.
void Conn::AfterProgressLocked() {
  if (!conn_) return;
  if (!handshake_done_ && ngtcp2_conn_get_handshake_completed(conn_)) {
    handshake_done_ = true;
    state_ = bridge_->State();
    if (peer_)
      if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) peer_->params = *p;
  }
  if (handshake_done_ && stream_id_ < 0 && options_.bridge.role == netio::TlsRole::kClient) {
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) == 0) stream_id_ = id;
  }
  // A server's stream appears with its client's first bytes; the
  // connection is usable before.
  const bool server = options_.bridge.role == netio::TlsRole::kServer;
  if (handshake_done_ && (stream_id_ >= 0 || server) && !established_) {
    established_ = true;
    cv_.notify_all();
  }
}

// False when the connection ended.
bool Conn::Flush(uint64_t now) {
  if (!conn_) return true;
  static_assert(NGTCP2_MAX_UDP_PAYLOAD_SIZE >= 1200);
  const size_t packet_size = std::min<size_t>(options_.settings.initial_packet_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  if (tx_batch_.size() < kWriteBurst * packet_size) tx_batch_.resize(kWriteBurst * packet_size);
  size_t used = 0;
  for (const size_t n : tx_sizes_) used += n;
  bool stream_blocked = false;
  for (int i = 0; i < kWriteBurst && used + packet_size <= tx_batch_.size(); ++i) {
    std::array<ngtcp2_vec, 16> vecs;
    size_t nvec = 0;
    uint64_t off = tx_acked_;
    size_t front_skip = tx_front_acked_;
    for (auto it = tx_.begin(); it != tx_.end() && nvec < vecs.size(); ++it) {
      const size_t begin = front_skip;
      front_skip = 0;
      const uint64_t chunk_start = off;
      const size_t len = it->size() - begin;
      off += len;
      if (off <= tx_sent_) continue;
      const size_t skip = tx_sent_ > chunk_start ? static_cast<size_t>(tx_sent_ - chunk_start) : 0;
      vecs[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(it->data() + begin + skip), len - skip};
    }
    const bool data_left = tx_sent_ < tx_end_;
    const bool fin_left = fin_wanted_ && !fin_sent_;
    const bool use_stream = stream_id_ >= 0 && !stream_blocked && (data_left || fin_left);
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (use_stream && fin_left && nvec < vecs.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_batch_.data() + used, packet_size, &accepted,
                                               flags, use_stream ? stream_id_ : -1, use_stream ? vecs.data() : nullptr,
                                               use_stream ? nvec : 0, now);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_blocked = true;
        continue;
      }
      EndFromLibrary(static_cast<int>(n), now);
      return false;
    }
    if (use_stream && accepted >= 0) {
      tx_sent_ += static_cast<uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx_sent_ == tx_end_) fin_sent_ = true;
    }
    AfterProgressLocked();
    if (n == 0) {
      if (use_stream && data_left) ++stats_.congestion_blocked;
      break;
    }
    tx_sizes_.push_back(static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    ++stats_.datagrams_sent;
    stats_.largest_datagram = std::max(stats_.largest_datagram, static_cast<size_t>(n));
  }
  if (stream_blocked && tx_sent_ < tx_end_) ++stats_.flow_blocked;
  // Pacing starts with the first real RTT sample: before it, the assumed
  // initial RTT would hold back the second flight.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  stats_.largest_in_flight = std::max(stats_.largest_in_flight, stat.bytes_in_flight);
  // The stream's count goes with the stream: kept here while it lives.
  if (stream_id_ >= 0)
    stats_.lost_packets = std::max<uint64_t>(stats_.lost_packets, ngtcp2_conn_get_stream_loss_count(conn_, stream_id_));
  return true;
}

// Gives the bytes read back to the peer as credit, and grows the window
// by doubling (up to the smaller of the stream's and the connection's
// largest) when the reader took half of it within kGrowthRtts round trips.
// One stream carries everything, so both windows move together.
void Conn::GrantCreditLocked(uint64_t now) {
  if (!rx_credit_ || stream_id_ < 0 || !conn_) return;
  uint64_t grant = rx_credit_;
  rx_epoch_consumed_ += rx_credit_;
  rx_credit_ = 0;
  if (rx_epoch_consumed_ >= rx_window_ / 2) {
    const uint64_t largest = std::min(options_.settings.max_stream_window, options_.settings.max_connection_window);
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (rx_window_ < largest && rx_epoch_start_ != 0 && stat.first_rtt_sample_ts != UINT64_MAX &&
        now - rx_epoch_start_ < kGrowthRtts * stat.smoothed_rtt) {
      const uint64_t grown = std::min(largest, 2 * rx_window_);
      grant += grown - rx_window_;
      rx_window_ = grown;
      stats_.receive_window = rx_window_;
      stats_.largest_receive_window = std::max(stats_.largest_receive_window, rx_window_);
    }
    rx_epoch_start_ = now;
    rx_epoch_consumed_ = 0;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, grant);
  ngtcp2_conn_extend_max_offset(conn_, grant);
}

void Conn::Run() {
  bool running = true;
  {
    std::lock_guard lock(mu_);
    running = Flush(Now());  // a client's first flight
  }
  running = running && SendRound();
  while (running) {
    // The next timer to the nanosecond: pacing spaces packets by
    // microseconds, and a millisecond's sleep between bursts would cap the
    // rate.
    uint64_t wake_at = UINT64_MAX;
    {
      std::lock_guard lock(mu_);
      if (conn_) wake_at = ngtcp2_conn_get_expiry(conn_);
      if (close_by_ != 0) wake_at = std::min(wake_at, close_by_);
    }
    // Datagrams already taken from the system: no waiting.
    if (packets_.Path().Pending()) wake_at = 0;
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake_at != UINT64_MAX) {
      const uint64_t now = Now();
      const uint64_t left = wake_at <= now ? 0 : wake_at - now;
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &ts;
    }
    std::array<pollfd, 2> fds{pollfd{wake_.Get(), POLLIN, 0}, pollfd{path_->Descriptor(), POLLIN, 0}};
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      EndLocked(Ending::kUnreachable, base::ErrnoError(errno, "quic: poll"));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_.Get(), &v, sizeof v);
    }
    // The system calls of a round run without the lock, so that readers
    // and writers wait only for the protocol work.
    const Status read = ReadBatch();
    {
      std::lock_guard lock(mu_);
      const uint64_t now = Now();
      if (ended_) break;
      if (CloseDueLocked(now)) break;
      if (path_ended_) {
        EndLocked(established_ ? Ending::kClosed : Ending::kUnreachable,
                  established_ ? base::ErrClosed() : Error("QUIC path ended"));
        break;
      }
      if (!ProcessIncoming(now)) break;
      if (!read) {
        EndLocked(Ending::kUnreachable, read.error());
        break;
      }
      if (conn_ && ngtcp2_conn_get_expiry(conn_) <= now) {
        if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
          EndFromLibrary(rv, now);
          break;
        }
      }
      GrantCreditLocked(now);
      if (!Flush(now)) break;
      // The last acknowledgement may have come in just now.
      if (close_requested_ && CloseDueLocked(now)) break;
      // Readers and writers learn of the round's bytes once.
      if (notify_) {
        notify_ = false;
        cv_.notify_all();
      }
    }
    if (!SendRound()) break;
  }
  std::lock_guard lock(mu_);
  EndLocked(Ending::kClosed, base::ErrClosed());
}

// A requested close waits until the peer has acknowledged every byte
// written to the stream (and its end, if asked for), for at most
// kCloseLinger: a close packet right behind the data would make the peer
// drop whatever of it was lost or is still queued here. True once the
// close has gone out.
bool Conn::CloseDueLocked(uint64_t now) {
  if (!close_requested_) return false;
  if (close_by_ == 0) {
    close_by_ = now + static_cast<uint64_t>(std::chrono::nanoseconds(kCloseLinger).count());
    // Reads and writes end with the close, as on any closed connection.
    if (!read_err_) read_err_ = base::ErrClosed();
    if (!write_err_) write_err_ = base::ErrClosed();
    cv_.notify_all();
  }
  const bool unsent = established_ && stream_id_ >= 0 && conn_ &&
                      (tx_acked_ < tx_end_ || (fin_wanted_ && !fin_sent_));
  if (unsent && !path_ended_ && now < close_by_) return false;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, close_code_, reinterpret_cast<const uint8_t*>(close_reason_.data()), close_reason_.size());
  SendClose(ccerr, now);
  EndLocked(Ending::kClosed, base::ErrClosed());
  return true;
}

// ---- the caller's side -----------------------------------------------------------

bool Conn::WaitLocked(std::unique_lock<std::mutex>& lock, netio::TimePoint deadline) {
  if (deadline == netio::TimePoint{}) {
    cv_.wait(lock);
    return true;
  }
  return cv_.wait_until(lock, deadline) == std::cv_status::no_timeout || netio::Clock::now() < deadline;
}

Status Conn::WaitEstablished(const base::Context& ctx) {
  // Stop does not wait for a callback that is already running, and the
  // connection may be gone by the time it takes the lock: it holds only a
  // weak reference.
  auto stop = base::AfterFunc(ctx, [weak = weak_from_this()] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu_);
      c->cv_.notify_all();
    }
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (established_) break;
    if (ended_) {
      lock.unlock();
      stop.Stop();
      return base::Fail(*ended_);
    }
    if (auto e = ctx.Err()) {
      const bool handshake_done = handshake_done_;
      lock.unlock();
      stop.Stop();
      if (base::Is(*e, base::ErrDeadlineExceeded()))
        return base::Fail(HandshakeError(Ending::kUnreachable, ErrPathUnavailable()));
      if (handshake_done) CloseWith(1, "stream unavailable");
      return base::Fail(*e);
    }
    cv_.wait(lock);
  }
  lock.unlock();
  stop.Stop();
  return base::Ok();
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (rx_size_ > 0) break;
    if (read_err_) return base::Fail(*read_err_);
    if (rx_fin_) return base::Fail(base::ErrEOF());
    if (!established_ && ended_) return base::Fail(*ended_);
    if (read_deadline_ != netio::TimePoint{} && netio::Clock::now() >= read_deadline_)
      return base::Fail(base::ErrTimeout());
    WaitLocked(lock, read_deadline_);
  }
  size_t n = 0;
  while (n < buf.size() && !rx_.empty()) {
    Bytes& front = rx_.front();
    const size_t take = std::min(buf.size() - n, front.size() - rx_head_);
    std::memcpy(buf.data() + n, front.data() + rx_head_, take);
    n += take;
    rx_head_ += take;
    if (rx_head_ == front.size()) {
      rx_.pop_front();
      rx_head_ = 0;
    }
  }
  rx_size_ -= n;
  rx_credit_ += n;
  // The driver hands the credit to the peer on its next round; waking it
  // for every read would cost a round each. It is woken once enough has
  // been read to matter to the peer, or when the reader has caught up.
  const bool wake = rx_credit_ >= kCreditWake || rx_size_ == 0;
  lock.unlock();
  if (wake) Wake();
  return n;
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  std::unique_lock lock(mu_);
  while (done < buf.size()) {
    if (write_err_) return base::Fail(*write_err_);
    if (fin_wanted_) return base::Fail(base::ErrClosed());
    if (write_deadline_ != netio::TimePoint{} && netio::Clock::now() >= write_deadline_)
      return base::Fail(base::ErrTimeout());
    const uint64_t buffered = tx_end_ - tx_acked_;
    if (!established_ || stream_id_ < 0 || buffered >= kMaxBuffered) {
      if (established_ && stream_id_ >= 0) ++stats_.writer_waits;
      WaitLocked(lock, write_deadline_);
      continue;
    }
    const size_t take = std::min({buf.size() - done, kChunk, static_cast<size_t>(kMaxBuffered - buffered)});
    tx_.emplace_back(buf.begin() + static_cast<long>(done), buf.begin() + static_cast<long>(done + take));
    tx_end_ += take;
    done += take;
    lock.unlock();
    Wake();
    lock.lock();
  }
  return done;
}

Status Conn::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (write_err_) return base::Fail(*write_err_);
    fin_wanted_ = true;
  }
  Wake();
  return base::Ok();
}

void Conn::CloseWith(uint64_t code, std::string reason) {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(mu_);
      close_requested_ = true;
      close_code_ = code;
      close_reason_ = std::move(reason);
    }
    Wake();
    if (driver_.joinable() && driver_.get_id() != std::this_thread::get_id()) driver_.join();
    path_watch_.Stop();
    path_->Close();
  });
}

Status Conn::Close() {
  CloseWith(0, "closed");
  return base::Ok();
}

Status Conn::SetDeadline(netio::TimePoint t) {
  std::lock_guard lock(mu_);
  read_deadline_ = write_deadline_ = t;
  cv_.notify_all();
  return base::Ok();
}

Status Conn::SetReadDeadline(netio::TimePoint t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  cv_.notify_all();
  return base::Ok();
}

Status Conn::SetWriteDeadline(netio::TimePoint t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
  cv_.notify_all();
  return base::Ok();
}

netio::Addr Conn::LocalAddr() const { return netio::Addr{"udp", AddrPortString(path_->Local())}; }

netio::Addr Conn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return netio::Addr{"udp", AddrPortString(remote_)};
}

netio::ConnectionState Conn::ConnectionState() {
  std::lock_guard lock(mu_);
  return state_.value_or(netio::ConnectionState{});
}

Status Conn::HandshakeContext(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  const netio::ConnectionState s = ConnectionState();
  if (!s.handshake_complete || s.version != securechannel::kTLS13 || s.group != securechannel::kX25519MLKEM768 ||
      s.did_resume || s.negotiated_protocol != securechannel::kApplicationProtocol)
    return base::Fail(std::string(kProfileMismatch));
  return base::Ok();
}

std::string Conn::SessionScope() {
  return "brantel ICE QUIC v" + std::to_string(options_.offer_version) + "/" + options_.scope;
}

std::optional<PeerRecord> Conn::Peer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

Stats Conn::Statistics() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.unread = rx_size_;
  if (conn_) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    s.cwnd = stat.cwnd;
    s.bytes_in_flight = stat.bytes_in_flight;
    s.smoothed_rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
    if (stream_id_ >= 0)
      s.lost_packets = std::max<uint64_t>(s.lost_packets, ngtcp2_conn_get_stream_loss_count(conn_, stream_id_));
  }
  return s;
}

// ---- opening ---------------------------------------------------------------------

namespace {

Result<std::shared_ptr<Conn>> Open(const base::Context& ctx, std::shared_ptr<DatagramPath> path, Conn::Options options) {
  if (auto e = ctx.Err()) {
    path->Close();
    return base::Fail(*e);
  }
  auto conn = Conn::Start(path, std::move(options));
  if (!conn) return base::Fail(base::Wrap(kFailedClosed, conn.error()));
  if (auto st = (*conn)->WaitEstablished(ctx); !st) {
    (void)(*conn)->Close();
    return base::Fail(st.error());
  }
  if (auto st = (*conn)->HandshakeContext(ctx); !st) {
    (void)(*conn)->Close();
    return base::Fail(st.error());
  }
  return *conn;
}

}  // namespace

Result<std::shared_ptr<Conn>> dialQUIC(const base::Context& ctx, std::shared_ptr<DatagramPath> path,
                                       const securechannel::ClientConfiguration& tls, std::string scope,
                                       int offer_version) {
  Conn::Options options;
  options.tls = tls.ctx;
  options.bridge.role = netio::TlsRole::kClient;
  options.bridge.configure = tls.options.configure;
  options.bridge.verify = tls.options.verify_connection;
  options.scope = std::move(scope);
  options.offer_version = offer_version;
  return Open(ctx, std::move(path), std::move(options));
}

Result<std::shared_ptr<Conn>> acceptQUIC(const base::Context& ctx, std::shared_ptr<DatagramPath> path,
                                         std::shared_ptr<SSL_CTX> tls, BridgeOptions bridge, std::string scope,
                                         int offer_version) {
  Conn::Options options;
  options.tls = std::move(tls);
  options.bridge = std::move(bridge);
  options.bridge.role = netio::TlsRole::kServer;
  options.scope = std::move(scope);
  options.offer_version = offer_version;
  auto conn = Conn::Start(path, std::move(options));
  if (!conn) return base::Fail(conn.error());
  if (auto st = (*conn)->WaitEstablished(ctx); !st) {
    (void)(*conn)->Close();
    return base::Fail(st.error());
  }
  return *conn;
}

}  // namespace brantel::transport::icequic
