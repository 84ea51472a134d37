// The yamux session as a pure state machine: the stream table, each
// stream's state and windows, the accept queue, go-away, pings and the
// keep-alive, stream open and stream close time-outs as deadlines. It does
// no I/O, takes no lock and reads no clock: the driver (Session) hands it
// the frames it read and the time, calls Tick at NextWake, writes the bytes
// it queued (Outgoing) and wakes whoever waits on what TakeEvents names.
// Two machines wired together in memory run a whole exchange on virtual
// time.
//
// Rules of use: one caller at a time (the driver's lock); a frame is given
// in two steps, its header (OnHeader says what to do with the payload) and
// then, once the payload has been read, the whole frame (OnFrame).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/yamux/frame.h"

namespace brantel::yamux {

using TimePoint = base::SteadyClock::TimePoint;

struct Config {
  // Streams the peer opened that wait for AcceptStream; more are reset.
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  // How long a frame may wait to be written, and a ping for its answer.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  // The receive window each stream grants the peer (at least 256 KiB).
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // An opened stream must be acknowledged within this, else the session ends.
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(75);
  // After this side's FIN, the peer's FIN must come within this, else the
  // stream is reset.
  std::chrono::nanoseconds stream_close_timeout = std::chrono::minutes(5);
};

// The multiplexer's defaults (the values above).
Config DefaultConfig();
// "backlog must be positive", "keep-alive interval must be positive",
// "MaxStreamWindowSize must be larger than 262144" (or equal).
Status VerifyConfig(const Config& c);

// The stream's place in its life: opened by us (SYN sent) or by the peer
// (SYN received), established once acknowledged, half-closed by either
// side, closed when both sides sent FIN, reset by either.
enum class StreamPhase { kInit, kSYNSent, kSYNReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

// The position just past a queued frame in the session's outgoing bytes,
// counted over the session's life; kNotQueued when the session had ended.
using QueuePos = uint64_t;
inline constexpr QueuePos kNotQueued = UINT64_MAX;

// The largest data frame SendData queues at a time: the receiver hands a
// frame to its reader once it has arrived whole.
inline constexpr size_t kMaxDataFrame = 128 * 1024;

// One data frame's payload as it was read: not initialised first, since
// the read fills it whole.
struct Piece {
  std::unique_ptr<uint8_t[]> bytes;
  size_t len = 0;

  Piece() = default;
  explicit Piece(size_t n) : bytes(n ? std::make_unique_for_overwrite<uint8_t[]>(n) : nullptr), len(n) {}
  uint8_t* data() const { return bytes.get(); }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  std::span<uint8_t> span() const { return {bytes.get(), len}; }
};

// Received data of one stream, in the pieces the frames brought: no byte is
// copied on its way in, and a read copies out of the front piece.
class RecvBuffer {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push(Piece piece);
  size_t take(std::span<uint8_t> out);
  void clear();

 private:
  std::deque<Piece> pieces_;
  size_t front_used_ = 0;
  size_t size_ = 0;
};

// One stream's state. It outlives its place in the table while the
// application holds it, so that bytes that arrived before a reset or the
// session's end can still be read. `user` is the driver's own (its waiter).
struct StreamState {
  StreamState(uint32_t max_window, StreamPhase p) : phase(p), recv(max_window) {}
  StreamPhase phase;
  RecvWindow recv;
  SendWindow send;
  RecvBuffer buf;
  bool app_closed = false;  // Close was called
  bool fin_sent = false;
  bool fin_received = false;
  std::optional<TimePoint> open_deadline;
  std::optional<TimePoint> close_deadline;
  std::shared_ptr<void> user;
};

// Something a waiter may be waiting for.
struct MachineEvent {
  enum class Kind {
    kStream,   // the stream's state, data or window changed
    kSession,  // the accept queue, pending opens, pings, the table, the end
    kOutput,   // outgoing bytes were queued into an empty queue
  };
  Kind kind = Kind::kSession;
  std::shared_ptr<StreamState> stream;  // kStream
};

// A fault of the peer that ends the session. With `go_away`, a go-away
// (protocol error) has been queued: the driver lets it be written before
// it ends the session with End.
struct Fault {
  Error err;
  bool go_away = false;
};

class Machine {
 public:
  Machine(const Config& config, bool client, TimePoint now);

  // --- input from the connection ------------------------------------------

  // What the driver does with a frame's payload after its header.
  enum class Payload { kNone, kRead, kDiscard };
  struct Admit {
    Payload payload = Payload::kNone;
    std::shared_ptr<StreamState> stream;  // the frame's stream, when it has one
  };
  // Handles a header: a SYN opens the peer's stream, pings and go-aways are
  // handled whole. Faults: both sides clients, a duplicate stream, data
  // beyond the granted window, an error go-away from the peer.
  std::variant<Admit, Fault> OnHeader(const Header& h, TimePoint now);
  // The stream frame whose header OnHeader admitted, with its payload.
  // Faults: an unexpected FIN, data beyond the window.
  std::optional<Fault> OnFrame(const Header& h, const std::shared_ptr<StreamState>& ss, Piece payload);
  // A fault found before the machine saw the frame (an undecodable header):
  // queues the go-away.
  Fault ProtocolFault(Error err);

  // --- input from the application -----------------------------------------

  // Errors: ErrSessionShutdown, ErrRemoteGoAway, ErrStreamsExhausted. The
  // SYN is queued at once; the stream's id is the returned pair's first.
  Result<std::pair<uint32_t, std::shared_ptr<StreamState>>> OpenStream(TimePoint now);
  // The next stream the peer opened, acknowledged; nullopt when none waits.
  std::optional<std::pair<uint32_t, std::shared_ptr<StreamState>>> Accept(TimePoint now);
  // Opens beyond the backlog wait for acknowledgement of earlier ones.
  bool MayOpen() const { return shutdown_ || remote_go_away_ || pending_syn_ < accept_backlog_; }
  // Copies buffered bytes out (granting the window back); 0 when none.
  size_t Read(uint32_t id, StreamState& ss, std::span<uint8_t> out, TimePoint now);
  // Queues up to kMaxDataFrame bytes inside the send window; the count.
  uint32_t SendData(uint32_t id, StreamState& ss, std::span<const uint8_t> data, TimePoint now);
  // Sends this side's FIN (once).
  void CloseWrite(uint32_t id, StreamState& ss, TimePoint now);
  // Ends the application's use: FIN, and the close time-out for the peer's.
  void Close(uint32_t id, StreamState& ss, TimePoint now);
  // Forgets a stream whose opening was never written.
  void Remove(uint32_t id);
  // Queues a ping; its id, to be polled with PingAnswered.
  uint32_t Ping();
  bool PingAnswered(uint32_t id) const;
  void ForgetPing(uint32_t id) { pings_.erase(id); }
  // Queues this side's go-away; streams the peer opens afterwards are reset.
  QueuePos GoAway();
  // Ends the session with `err` (the first reason wins): every stream
  // fails, the outgoing queue is dropped. False when it had ended already.
  bool End(Error err);

  // --- time ---------------------------------------------------------------

  // Runs the time-outs due at `now`: sends the keep-alive ping, ends the
  // session when a ping or an opening went unanswered (see End), resets
  // streams whose peer never sent its FIN.
  void Tick(TimePoint now);
  // When Tick wants to run next (TimePoint::max() when never).
  TimePoint NextWake() const;

  // --- output -------------------------------------------------------------

  // Encoded frames not yet taken by the writer, in order.
  std::vector<uint8_t>& Outgoing() { return pending_; }
  QueuePos Queued() const { return queued_; }
  // Moves the events since the last call into `out` (cleared first).
  void TakeEvents(std::vector<MachineEvent>& out) {
    out.clear();
    out.swap(events_);
  }

  bool IsShutdown() const { return shutdown_; }
  const std::optional<Error>& Reason() const { return reason_; }
  bool RemoteGoAway() const { return remote_go_away_; }
  bool HasIncoming() const { return !accept_queue_.empty(); }
  size_t NumStreams() const { return streams_.size(); }

 private:
  QueuePos Enqueue(const Header& h, std::span<const uint8_t> payload = {});
  void Emit(MachineEvent::Kind k, std::shared_ptr<StreamState> ss = nullptr);
  void EmitStream(const std::shared_ptr<StreamState>& ss) { Emit(MachineEvent::Kind::kStream, ss); }
  void SetPhase(StreamState& ss, StreamPhase p);
  void RemoveStream(uint32_t id);
  uint16_t SendFlags(StreamState& ss, TimePoint now);
  std::optional<QueuePos> SendWindowUpdate(uint32_t id, StreamState& ss, TimePoint now, uint16_t extra = 0);
  void SendFIN(uint32_t id, StreamState& ss, TimePoint now);
  std::optional<Fault> Incoming(uint32_t id);
  void HandlePing(const Header& h, TimePoint now);
  std::optional<Fault> HandleGoAway(const Header& h);
  std::optional<Error> ProcessFlags(uint32_t id, const std::shared_ptr<StreamState>& ss, uint16_t flags);
  void ExpireCloses(TimePoint now);

  const bool client_;
  const int accept_backlog_;
  const bool keep_alive_;
  const std::chrono::nanoseconds keep_alive_interval_;
  const std::chrono::nanoseconds ping_timeout_;
  const uint32_t max_window_;
  const std::chrono::nanoseconds open_timeout_;
  const std::chrono::nanoseconds close_timeout_;

  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::pair<uint32_t, std::shared_ptr<StreamState>>> accept_queue_;
  std::vector<uint8_t> pending_;
  QueuePos queued_ = 0;
  std::vector<MachineEvent> events_;
  uint32_t next_id_;
  int pending_syn_ = 0;  // streams opened here and not yet acknowledged
  bool shutdown_ = false;
  std::optional<Error> reason_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  uint32_t next_ping_ = 0;
  std::map<uint32_t, bool> pings_;  // id -> answered
  std::optional<uint32_t> keep_alive_ping_;
  TimePoint keep_alive_deadline_{};
  TimePoint next_keep_alive_{};
};

}  // namespace brantel::yamux
