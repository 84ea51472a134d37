/*
 * Implements the yamux session as a state machine: config checking, a buffer of received pieces,
 * and Machine, which turns peer frames, application calls and ticks into queued bytes and wake
 * events. Enqueue appends each encoded frame to pending_ and advances the lifetime byte count
 * queued_. State changes are reported as kSession or kStream events, which the driver collects.
 * Phase changes go through SetPhase, which keeps pending_syn_ and open deadlines in step whenever
 * a stream leaves kSYNSent. Peer frames come in two calls, OnHeader then OnFrame. End marks the
 * session shut down, wakes every stream and drops the queue, after which most calls do nothing.
 */
#include "internal/yamux/machine.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace brantel::yamux {

namespace {

using P = StreamPhase;

// A new Error is built on each call, wrapping base::ErrTimeout under a message.
Error StreamOpenTimeout() { return base::Wrap("aborted stream open", base::ErrTimeout()); }

}  // namespace

// --- config ----------------------------------------------------------------

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  // accept_backlog also caps pending opens in MayOpen, so a value of 0 would block every open.
  if (c.accept_backlog <= 0) return base::Fail("backlog must be positive");
  if (c.enable_keep_alive && c.keep_alive_interval <= std::chrono::nanoseconds::zero()) {
    return base::Fail("keep-alive interval must be positive");
  }
  // Equal to the initial window is allowed; a smaller window would be less than what the peer
  // already assumes.
  if (c.max_stream_window_size < kInitialStreamWindow) {
    return base::Fail("MaxStreamWindowSize must be larger than 262144");
  }
  return base::Ok();
}

// --- received bytes ----------------------------------------------------------

void RecvBuffer::push(Piece piece) {
  // Empty pieces are skipped, so every stored piece holds at least one byte.
  if (piece.empty()) return;
  size_ += piece.size();
  pieces_.push_back(std::move(piece));
}

size_t RecvBuffer::take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !pieces_.empty()) {
    const auto& front = pieces_.front();
    // k is the smaller of the room left in out and the unread rest of the front piece. With out of
    // 10 and pieces of 4 and 8 bytes, the copy takes 4, then 6, leaving front_used_ at 6.
    const size_t k = std::min(out.size() - n, front.size() - front_used_);
    std::memcpy(out.data() + n, front.data() + front_used_, k);
    n += k;
    front_used_ += k;
    // A fully read piece is dropped and the offset reset; a partly read piece stays at the front.
    if (front_used_ == front.size()) {
      pieces_.pop_front();
      front_used_ = 0;
    }
  }
  size_ -= n;
  return n;
}

void RecvBuffer::clear() {
  pieces_.clear();
  front_used_ = 0;
  size_ = 0;
}

// --- machine -----------------------------------------------------------------

Machine::Machine(const Config& config, bool client, TimePoint now)
    : client_(client),
      accept_backlog_(config.accept_backlog),
      keep_alive_(config.enable_keep_alive),
      keep_alive_interval_(config.keep_alive_interval),
      ping_timeout_(config.connection_write_timeout),
      max_window_(config.max_stream_window_size),
      open_timeout_(config.stream_open_timeout),
      close_timeout_(config.stream_close_timeout),
      next_id_(client ? 1 : 2) {
  // The first keep-alive ping falls due one interval after construction.
  if (keep_alive_) next_keep_alive_ = now + keep_alive_interval_;
}

QueuePos Machine::Enqueue(const Header& h, std::span<const uint8_t> payload) {
  // After End nothing is queued, and kNotQueued tells the caller so.
  if (shutdown_) return kNotQueued;
  const HeaderBytes hb = Encode(h);
  const bool was_empty = pending_.empty();
  pending_.insert(pending_.end(), hb.begin(), hb.end());
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  // queued_ is never reduced when the writer takes bytes from pending_, so the returned value is
  // this frame's end over the whole session.
  queued_ += hb.size() + payload.size();
  // Only the change from empty to non-empty emits kOutput, so a writer already draining is not
  // woken once per frame.
  if (was_empty) Emit(MachineEvent::Kind::kOutput);
  return queued_;
}

void Machine::Emit(MachineEvent::Kind k, std::shared_ptr<StreamState> ss) {
  events_.push_back(MachineEvent{k, std::move(ss)});
}

void Machine::SetPhase(StreamState& ss, StreamPhase p) {
  // Leaving kSYNSent in any way (ACK, FIN, RST or removal) releases one pending open and its
  // deadline. kSession wakes openers waiting on MayOpen.
  if (ss.phase == P::kSYNSent && p != P::kSYNSent) {
    --pending_syn_;
    ss.open_deadline.reset();
    Emit(MachineEvent::Kind::kSession);
  }
  ss.phase = p;
}

void Machine::RemoveStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Going through SetPhase means removing an unacknowledged stream still lowers pending_syn_.
  if (it->second->phase == P::kSYNSent) SetPhase(*it->second, P::kClosed);
  streams_.erase(it);
  Emit(MachineEvent::Kind::kSession);
}

void Machine::Remove(uint32_t id) { RemoveStream(id); }

// SYN or ACK when the stream's opening has not gone out yet.
uint16_t Machine::SendFlags(StreamState& ss, TimePoint now) {
  // The first frame sent on a stream carries its opening: kInit sends SYN and starts the open
  // deadline, and kSYNReceived (after Accept) sends ACK.
  if (ss.phase == P::kInit) {
    ss.phase = P::kSYNSent;
    ++pending_syn_;
    ss.open_deadline = now + open_timeout_;
    return kFlagSYN;
  }
  if (ss.phase == P::kSYNReceived) {
    ss.phase = P::kEstablished;
    return kFlagACK;
  }
  return 0;
}

// Queues a window update if one is due (or flags must go out); its
// position, or nullopt when none was due.
std::optional<QueuePos> Machine::SendWindowUpdate(uint32_t id, StreamState& ss, TimePoint now, uint16_t extra) {
  const uint16_t flags = uint16_t(SendFlags(ss, now) | extra);
  // Any flag forces TakeUpdate, so a SYN, ACK or FIN goes out even with a zero delta.
  const uint32_t delta = ss.recv.TakeUpdate(flags != 0);
  if (delta == 0 && flags == 0) return std::nullopt;
  return Enqueue(Header{kProtocolVersion, Type::kWindowUpdate, flags, id, delta});
}

void Machine::SendFIN(uint32_t id, StreamState& ss, TimePoint now) {
  // A FIN is sent at most once, and never on a reset or closed stream or after shutdown.
  if (ss.fin_sent || ss.phase == P::kReset || ss.phase == P::kClosed || shutdown_) return;
  ss.fin_sent = true;
  SendWindowUpdate(id, ss, now, kFlagFIN);
  switch (ss.phase) {
    case P::kSYNSent:
    case P::kSYNReceived:
    case P::kEstablished:
      SetPhase(ss, P::kLocalClose);
      break;
    // The peer had already sent its FIN, so both directions are done and the stream leaves the
    // table.
    case P::kRemoteClose:
      SetPhase(ss, P::kClosed);
      RemoveStream(id);
      break;
    default:
      break;
  }
}

bool Machine::End(Error err) {
  if (shutdown_) return false;
  shutdown_ = true;
  reason_ = std::move(err);
  // Each stream is woken before the tables are cleared. Holders keep their StreamState and can
  // still read what was buffered.
  for (auto& [id, ss] : streams_) EmitStream(ss);
  for (auto& [id, ss] : accept_queue_) EmitStream(ss);
  streams_.clear();
  accept_queue_.clear();
  // Swapping with an empty vector frees the capacity, not just the contents.
  std::vector<uint8_t>().swap(pending_);
  Emit(MachineEvent::Kind::kSession);
  Emit(MachineEvent::Kind::kOutput);
  return true;
}

Fault Machine::ProtocolFault(Error err) {
  // Only queues the go-away; the driver writes it and then calls End.
  Enqueue(Header{kProtocolVersion, Type::kGoAway, 0, 0, kGoAwayProtocolError});
  return Fault{std::move(err), true};
}

// --- frames from the peer ------------------------------------------------------

void Machine::HandlePing(const Header& h, TimePoint now) {
  // A ping SYN is answered with ACK and the same opaque value.
  if (h.flags & kFlagSYN) {
    Enqueue(Header{kProtocolVersion, Type::kPing, kFlagACK, 0, h.length});
    return;
  }
  if (!(h.flags & kFlagACK)) return;
  // When the keep-alive ping is answered, its deadline is cleared and the next ping is scheduled
  // one interval from now.
  if (keep_alive_ping_ && *keep_alive_ping_ == h.length) {
    keep_alive_ping_.reset();
    next_keep_alive_ = now + keep_alive_interval_;
  }
  // Application pings stay in pings_, marked answered, until ForgetPing.
  if (auto it = pings_.find(h.length); it != pings_.end()) {
    it->second = true;
    Emit(MachineEvent::Kind::kSession);
  }
}

std::optional<Fault> Machine::HandleGoAway(const Header& h) {
  // A normal go-away only stops new opens here; every other code ends the session. No go-away is
  // queued in reply.
  switch (h.length) {
    case kGoAwayNormal:
      remote_go_away_ = true;
      return std::nullopt;
    case kGoAwayProtocolError:
      return Fault{Error("yamux protocol error")};
    case kGoAwayInternalError:
      return Fault{Error("remote yamux internal error")};
    default:
      return Fault{Error("unexpected go away received")};
  }
}

// A SYN from the peer.
std::optional<Fault> Machine::Incoming(uint32_t id) {
  // A client expects even ids from a server peer. A client seeing an odd id, or a server seeing an
  // even one, means both ends act as the same side.
  if (client_ != (id % 2 == 0)) return Fault{ErrBothClients()};
  auto reset = [&] { Enqueue(Header{kProtocolVersion, Type::kWindowUpdate, kFlagRST, id, 0}); };
  // After this side's go-away, new streams are reset rather than treated as a fault.
  if (local_go_away_) {
    reset();
    return std::nullopt;
  }
  if (streams_.contains(id)) return ProtocolFault(ErrDuplicateStream());
  // When the backlog is full (256 waiting by default), the new stream is reset.
  if (int(accept_queue_.size()) >= accept_backlog_) {
    reset();
    return std::nullopt;
  }
  // The stream enters the table at once, so its data is accepted before Accept. The ACK goes out
  // when Accept runs.
  auto ss = std::make_shared<StreamState>(max_window_, P::kSYNReceived);
  streams_[id] = ss;
  accept_queue_.emplace_back(id, ss);
  Emit(MachineEvent::Kind::kSession);
  return std::nullopt;
}

std::variant<Machine::Admit, Fault> Machine::OnHeader(const Header& h, TimePoint now) {
  switch (h.type) {
    case Type::kPing:
      HandlePing(h, now);
      return Admit{};
    case Type::kGoAway:
      if (auto f = HandleGoAway(h)) return *std::move(f);
      return Admit{};
    case Type::kData:
    case Type::kWindowUpdate:
      break;
  }
  // A SYN may ride on a data or window-update frame. If Incoming reset the stream, the lookup
  // below finds nothing and the payload is discarded.
  if (h.flags & kFlagSYN) {
    if (auto f = Incoming(h.stream_id)) return *std::move(f);
  }
  std::shared_ptr<StreamState> ss;
  if (auto it = streams_.find(h.stream_id); it != streams_.end()) ss = it->second;
  // Zero-length data frames carry only flags, so there is nothing to read.
  const bool data = h.type == Type::kData && h.length > 0;
  // The window only grows while the payload is read (the reader alone
  // spends it), so checking before reading is final.
  if (ss && data && h.length > ss->recv.window()) return ProtocolFault(ErrRecvWindowExceeded());
  // A frame for a stream that is gone (reset, closed): its data is read
  // and dropped.
  if (!ss) return Admit{data ? Payload::kDiscard : Payload::kNone, nullptr};
  return Admit{data ? Payload::kRead : Payload::kNone, std::move(ss)};
}

// Flags of a stream frame; an error is a protocol fault.
std::optional<Error> Machine::ProcessFlags(uint32_t id, const std::shared_ptr<StreamState>& ss, uint16_t flags) {
  if (flags & kFlagACK) {
    // An ACK in any other phase is ignored.
    if (ss->phase == P::kSYNSent) SetPhase(*ss, P::kEstablished);
  }
  if (flags & kFlagFIN) {
    // Established goes to kRemoteClose, while kLocalClose goes to kClosed and leaves the table. A
    // FIN in kInit, kRemoteClose, kClosed or kReset is a protocol fault.
    switch (ss->phase) {
      case P::kSYNSent:
      case P::kSYNReceived:
      case P::kEstablished:
        SetPhase(*ss, P::kRemoteClose);
        break;
      case P::kLocalClose:
        SetPhase(*ss, P::kClosed);
        RemoveStream(id);
        break;
      default:
        return ErrUnexpectedFlag();
    }
    ss->fin_received = true;
    EmitStream(ss);
  }
  if (flags & kFlagRST) {
    // A reset applies in any phase; the stream leaves the table, but holders still see the kReset
    // phase.
    SetPhase(*ss, P::kReset);
    RemoveStream(id);
    EmitStream(ss);
  }
  return std::nullopt;
}

std::optional<Fault> Machine::OnFrame(const Header& h, const std::shared_ptr<StreamState>& ss, Piece payload) {
  // Frames whose header was admitted before End are dropped.
  if (shutdown_) return std::nullopt;
  if (auto err = ProcessFlags(h.stream_id, ss, h.flags)) return ProtocolFault(*std::move(err));
  if (h.type == Type::kWindowUpdate) {
    // A window update's length is a delta added to the send window.
    ss->send.Grow(h.length);
    EmitStream(ss);
    return std::nullopt;
  }
  // Spends the receive window. The bytes count as buffered until Read, or the Consume below, gives
  // them back.
  if (auto st = ss->recv.Receive(h.length); !st) return ProtocolFault(st.error());
  if (ss->app_closed) {
    ss->recv.Consume(h.length);  // nobody reads it; the window stays spent
  } else {
    ss->buf.push(std::move(payload));
  }
  EmitStream(ss);
  return std::nullopt;
}

// --- the application's calls -------------------------------------------------

Result<std::pair<uint32_t, std::shared_ptr<StreamState>>> Machine::OpenStream(TimePoint now) {
  if (shutdown_) return base::Fail(ErrSessionShutdown());
  if (remote_go_away_) return base::Fail(ErrRemoteGoAway());
  const uint32_t id = next_id_;
  // Ids 0xFFFFFFFE and above are refused, so next_id_ += 2 cannot wrap past zero.
  if (id >= std::numeric_limits<uint32_t>::max() - 1) return base::Fail(ErrStreamsExhausted());
  next_id_ += 2;
  auto ss = std::make_shared<StreamState>(max_window_, P::kInit);
  streams_[id] = ss;
  // The phase is kInit, so SendFlags yields SYN and raises pending_syn_.
  SendWindowUpdate(id, *ss, now);  // the SYN: always queued
  return std::pair{id, std::move(ss)};
}

std::optional<std::pair<uint32_t, std::shared_ptr<StreamState>>> Machine::Accept(TimePoint now) {
  if (shutdown_ || accept_queue_.empty()) return std::nullopt;
  auto next = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // Sends the ACK, together with any window grant due, and moves the stream to kEstablished.
  SendWindowUpdate(next.first, *next.second, now);
  return next;
}

size_t Machine::Read(uint32_t id, StreamState& ss, std::span<uint8_t> out, TimePoint now) {
  const size_t n = ss.buf.take(out);
  ss.recv.Consume(uint32_t(n));
  // No grant is sent once the stream has ended or the peer has finished sending.
  if (n > 0 && !shutdown_ && ss.phase != P::kReset && ss.phase != P::kClosed && !ss.fin_received) {
    SendWindowUpdate(id, ss, now);
  }
  return n;
}

uint32_t Machine::SendData(uint32_t id, StreamState& ss, std::span<const uint8_t> data, TimePoint now) {
  // Capped by both kMaxDataFrame and the send window. Asking for 300 KiB with a 256 KiB window
  // gives 128 KiB.
  const uint32_t n = ss.send.Take(uint32_t(std::min(data.size(), kMaxDataFrame)));
  const uint16_t flags = SendFlags(ss, now);
  Enqueue(Header{kProtocolVersion, Type::kData, flags, id, n}, data.first(n));
  return n;
}

void Machine::CloseWrite(uint32_t id, StreamState& ss, TimePoint now) { SendFIN(id, ss, now); }

void Machine::Close(uint32_t id, StreamState& ss, TimePoint now) {
  ss.app_closed = true;
  // Unread bytes are dropped, and later data is consumed in OnFrame without being buffered.
  ss.buf.clear();
  SendFIN(id, ss, now);
  // The deadline is set only while waiting for the peer's FIN. If the peer had already sent it,
  // SendFIN closed and removed the stream.
  if (ss.phase == P::kLocalClose && !shutdown_) ss.close_deadline = now + close_timeout_;
}

uint32_t Machine::Ping() {
  // Application pings and keep-alive pings share one counter, so their ids do not clash.
  const uint32_t id = next_ping_++;
  pings_[id] = false;
  Enqueue(Header{kProtocolVersion, Type::kPing, kFlagSYN, 0, id});
  return id;
}

bool Machine::PingAnswered(uint32_t id) const {
  auto it = pings_.find(id);
  return it != pings_.end() && it->second;
}

QueuePos Machine::GoAway() {
  local_go_away_ = true;
  return Enqueue(Header{kProtocolVersion, Type::kGoAway, 0, 0, kGoAwayNormal});
}

// --- time-outs -----------------------------------------------------------------

void Machine::Tick(TimePoint now) {
  if (shutdown_) return;
  if (keep_alive_) {
    // A keep-alive ping still unanswered at its deadline ends the session.
    if (keep_alive_ping_ && now >= keep_alive_deadline_) {
      End(ErrKeepAliveTimeout());
      return;
    }
    if (!keep_alive_ping_ && now >= next_keep_alive_) {
      const uint32_t id = next_ping_++;
      keep_alive_ping_ = id;
      keep_alive_deadline_ = now + ping_timeout_;
      Enqueue(Header{kProtocolVersion, Type::kPing, kFlagSYN, 0, id});
    }
  }
  for (auto& [id, ss] : streams_) {
    // One expired open ends the whole session, not just that stream.
    if (ss->phase == P::kSYNSent && ss->open_deadline && now >= *ss->open_deadline) {
      End(StreamOpenTimeout());
      return;
    }
  }
  ExpireCloses(now);
}

// The peer never finished its side: reset the stream so both ends let go
// of it.
void Machine::ExpireCloses(TimePoint now) {
  // Ids are collected first because RemoveStream erases from streams_, which would break the loop.
  std::vector<uint32_t> expired;
  for (auto& [id, ss] : streams_) {
    if (ss->phase == P::kLocalClose && ss->close_deadline && now >= *ss->close_deadline) expired.push_back(id);
  }
  for (uint32_t id : expired) {
    auto ss = streams_[id];
    SetPhase(*ss, P::kClosed);
    RemoveStream(id);
    EmitStream(ss);
    // The RST tells the peer to let go of the stream as well.
    Enqueue(Header{kProtocolVersion, Type::kWindowUpdate, kFlagRST, id, 0});
  }
}

TimePoint Machine::NextWake() const {
  TimePoint wake = TimePoint::max();
  if (shutdown_) return wake;
  // While a keep-alive ping is out, the wake is its deadline; otherwise it is the time to send the
  // next ping.
  if (keep_alive_) wake = keep_alive_ping_ ? keep_alive_deadline_ : next_keep_alive_;
  for (auto& [id, ss] : streams_) {
    if (ss->phase == P::kSYNSent && ss->open_deadline) wake = std::min(wake, *ss->open_deadline);
    if (ss->phase == P::kLocalClose && ss->close_deadline) wake = std::min(wake, *ss->close_deadline);
  }
  return wake;
}

}  // namespace brantel::yamux
