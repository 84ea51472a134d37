#include "internal/yamux/session.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"

namespace brantel::yamux {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

enum class St { kInit, kSYNSent, kSYNReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

// The position just past a queued frame in the session's outgoing bytes
// (see Core::pending); kNotQueued when the session had ended.
using QueuePos = uint64_t;
constexpr QueuePos kNotQueued = std::numeric_limits<QueuePos>::max();

// Outgoing frames wait in one buffer that the writer thread takes whole;
// a stream's write waits only while this much is queued, so that its
// caller fills its next buffer while the writer sends the last one.
constexpr size_t kQueueLimit = 256 * 1024;
// The largest data frame a write queues at a time: the receiver hands a
// frame to its reader once it has arrived whole.
constexpr size_t kMaxDataFrame = 128 * 1024;
// Queue buffers larger than this are given back once the queue is empty.
constexpr size_t kIdleQueueCapacity = 64 * 1024;

// One data frame's payload as it was read: not initialised first, since
// the read fills it whole.
struct Piece {
  std::unique_ptr<uint8_t[]> bytes;
  size_t len = 0;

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
  void push(Piece piece) {
    if (piece.empty()) return;
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  size_t take(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !pieces_.empty()) {
      const auto& front = pieces_.front();
      const size_t k = std::min(out.size() - n, front.size() - front_used_);
      std::memcpy(out.data() + n, front.data() + front_used_, k);
      n += k;
      front_used_ += k;
      if (front_used_ == front.size()) {
        pieces_.pop_front();
        front_used_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  void clear() {
    pieces_.clear();
    front_used_ = 0;
    size_ = 0;
  }

 private:
  std::deque<Piece> pieces_;
  size_t front_used_ = 0;
  size_t size_ = 0;
};

Error StreamOpenTimeout() { return base::Wrap("aborted stream open", base::ErrTimeout()); }

}  // namespace

struct StreamState {
  explicit StreamState(uint32_t max_window, St s) : state(s), recv(max_window) {}
  St state;
  RecvWindow recv;
  SendWindow send;
  RecvBuffer buf;
  bool app_closed = false;  // Close was called
  bool fin_sent = false;
  bool fin_received = false;
  netio::TimePoint read_deadline{};
  netio::TimePoint write_deadline{};
  std::optional<SteadyTime> open_deadline;
  std::optional<SteadyTime> close_deadline;
  std::condition_variable cv;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<netio::Conn> c, const Config& cfg, bool is_client)
      : conn(std::move(c)), config(cfg), client(is_client), next_id(is_client ? 1 : 2) {}

  std::shared_ptr<netio::Conn> conn;
  const Config config;
  const bool client;

  mutable std::mutex mu;
  std::condition_variable cv;          // accept queue, pending opens, pings, written frames, close
  std::condition_variable writer_cv;   // outgoing queue
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::pair<uint32_t, std::shared_ptr<StreamState>>> accept_queue;
  // Encoded frames not yet taken by the writer, in order. Bytes are
  // counted over the session's life: `queued` went into `pending`,
  // `written` reached the connection.
  std::vector<uint8_t> pending;
  QueuePos queued = 0;
  QueuePos written = 0;
  std::optional<Error> write_err;  // the writer's failure
  int written_waiters = 0;         // callers waiting on cv for `written`
  // Streams whose write waits for room in the queue; the writer wakes them.
  std::vector<StreamState*> room_waiters;
  uint32_t next_id;
  int pending_syn = 0;  // streams opened here and not yet acknowledged
  bool shutdown = false;
  bool close_called = false;
  std::optional<Error> reason;
  bool local_go_away = false;
  bool remote_go_away = false;
  uint32_t next_ping = 0;
  std::map<uint32_t, bool> pings;  // id -> answered
  std::optional<uint32_t> keep_alive_ping;
  SteadyTime keep_alive_deadline{};
  SteadyTime next_keep_alive{};

  // The earliest time a timer call of this session waits for on the
  // process's clock (max: none). Later calls may wait too; each one looks
  // at every time-out when it comes.
  SteadyTime timer_at = SteadyTime::max();

  std::thread reader, writer;
  // Closes the connection for a time-out that ended the session: closing
  // may wait on the network, which the clock's thread must not.
  std::thread closer;
  std::once_flag joined;

  // --- frames -------------------------------------------------------------

  // Appends a frame to the outgoing queue.
  QueuePos EnqueueLocked(const Header& h, std::span<const uint8_t> payload = {}) {
    if (shutdown) return kNotQueued;
    const HeaderBytes hb = Encode(h);
    pending.insert(pending.end(), hb.begin(), hb.end());
    pending.insert(pending.end(), payload.begin(), payload.end());
    queued += hb.size() + payload.size();
    if (pending.size() == hb.size() + payload.size()) writer_cv.notify_one();
    return queued;
  }

  // Waits until the frame ending at `pos` is written: at most the
  // connection write time-out, and at most `deadline` when one is set
  // (then base::ErrTimeout()).
  Status WaitWrittenLocked(std::unique_lock<std::mutex>& lk, QueuePos pos, netio::TimePoint deadline = {}) {
    auto limit = SteadyClock::now() + config.connection_write_timeout;
    bool user_limit = deadline != netio::TimePoint{} && deadline < limit;
    if (user_limit) limit = deadline;
    ++written_waiters;
    cv.wait_until(lk, limit, [&] { return shutdown || written >= pos; });
    --written_waiters;
    if (pos != kNotQueued && written >= pos) return base::Ok();
    if (shutdown) return base::Fail(write_err.value_or(ErrSessionShutdown()));
    return base::Fail(user_limit ? base::ErrTimeout() : ErrConnectionWriteTimeout());
  }

  // --- state --------------------------------------------------------------

  void SetStateLocked(StreamState& ss, St s) {
    if (ss.state == St::kSYNSent && s != St::kSYNSent) {
      --pending_syn;
      ss.open_deadline.reset();
      cv.notify_all();
    }
    ss.state = s;
  }

  void RemoveLocked(uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (it->second->state == St::kSYNSent) SetStateLocked(*it->second, St::kClosed);
    streams.erase(it);
    cv.notify_all();
  }

  // SYN or ACK when the stream's opening has not gone out yet.
  uint16_t SendFlagsLocked(StreamState& ss) {
    if (ss.state == St::kInit) {
      ss.state = St::kSYNSent;
      ++pending_syn;
      ss.open_deadline = SteadyClock::now() + config.stream_open_timeout;
      ScheduleLocked(*ss.open_deadline);
      return kFlagSYN;
    }
    if (ss.state == St::kSYNReceived) {
      ss.state = St::kEstablished;
      return kFlagACK;
    }
    return 0;
  }

  // Queues a window update if one is due (or flags must go out); its
  // position, or nullopt when none was due.
  std::optional<QueuePos> SendWindowUpdateLocked(uint32_t id, StreamState& ss, uint16_t extra_flags = 0) {
    uint16_t flags = uint16_t(SendFlagsLocked(ss) | extra_flags);
    uint32_t delta = ss.recv.TakeUpdate(flags != 0);
    if (delta == 0 && flags == 0) return std::nullopt;
    return EnqueueLocked(Header{kProtocolVersion, Type::kWindowUpdate, flags, id, delta});
  }

  // Sends this side's FIN (once).
  void SendFINLocked(uint32_t id, StreamState& ss) {
    if (ss.fin_sent || ss.state == St::kReset || ss.state == St::kClosed || shutdown) return;
    ss.fin_sent = true;
    SendWindowUpdateLocked(id, ss, kFlagFIN);
    switch (ss.state) {
      case St::kSYNSent:
      case St::kSYNReceived:
      case St::kEstablished:
        SetStateLocked(ss, St::kLocalClose);
        break;
      case St::kRemoteClose:
        SetStateLocked(ss, St::kClosed);
        RemoveLocked(id);
        break;
      default:
        break;
    }
  }

  // Ends the session with `err` (the first reason wins); false when it had
  // ended already. The caller closes the connection.
  bool EndLocked(Error err) {
    if (shutdown) return false;
    shutdown = true;
    reason = std::move(err);
    for (auto& [id, ss] : streams) ss->cv.notify_all();
    for (auto& [id, ss] : accept_queue) ss->cv.notify_all();
    streams.clear();
    accept_queue.clear();
    std::vector<uint8_t>().swap(pending);
    for (StreamState* w : room_waiters) w->cv.notify_all();
    room_waiters.clear();
    cv.notify_all();
    writer_cv.notify_all();
    return true;
  }

  // Ends the session with `err` and closes the connection. Called without
  // the lock.
  void Fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (!EndLocked(std::move(err))) return;
    }
    (void)conn->Close();
  }

  // Answers a protocol error with a go-away (waiting briefly for it to be
  // written) and ends the session.
  void FailProtocol(Error err) {
    {
      std::unique_lock lk(mu);
      auto t = EnqueueLocked(Header{kProtocolVersion, Type::kGoAway, 0, 0, kGoAwayProtocolError});
      (void)WaitWrittenLocked(lk, t);
    }
    Fail(std::move(err));
  }

  // --- threads ------------------------------------------------------------

  // Writes whatever is queued in one go: fewer writes on the connection,
  // and so fewer records and carrier frames below it. Writers that queue
  // meanwhile fill the other buffer.
  void WriterLoop() {
    std::vector<uint8_t> batch;
    std::unique_lock lk(mu);
    for (;;) {
      writer_cv.wait(lk, [&] { return shutdown || !pending.empty(); });
      if (shutdown) return;
      batch.clear();
      batch.swap(pending);
      for (StreamState* w : room_waiters) w->cv.notify_all();
      room_waiters.clear();
      lk.unlock();
      auto st = base::WriteFull(*conn, batch);
      lk.lock();
      if (!st) {
        if (!shutdown) write_err = st.error();
        lk.unlock();
        Fail(st.error());
        return;
      }
      written += batch.size();
      if (written_waiters > 0) cv.notify_all();
      if (pending.empty()) {  // idle: a quiet session keeps no large buffers
        if (batch.capacity() > kIdleQueueCapacity) std::vector<uint8_t>().swap(batch);
        if (pending.capacity() > kIdleQueueCapacity) std::vector<uint8_t>().swap(pending);
      }
    }
  }

  Status ReadFull(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = conn->Read(buf.subspan(got));
      if (!n) {
        if (got > 0 && base::Is(n.error(), base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
        return base::Fail(n.error());
      }
      got += *n;
    }
    return base::Ok();
  }

  Status Discard(uint32_t n) {
    std::vector<uint8_t> scratch(std::min<uint32_t>(n, 64 * 1024));
    while (n > 0) {
      uint32_t k = std::min<uint32_t>(n, uint32_t(scratch.size()));
      if (auto st = ReadFull(std::span(scratch).first(k)); !st) return st;
      n -= k;
    }
    return base::Ok();
  }

  void ReaderLoop() {
    HeaderBytes hb;
    for (;;) {
      if (auto st = ReadFull(hb); !st) {
        Fail(st.error());
        return;
      }
      auto h = Decode(hb);
      if (!h) {
        FailProtocol(h.error());
        return;
      }
      Status st;
      switch (h->type) {
        case Type::kData:
        case Type::kWindowUpdate:
          st = HandleStream(*h);
          break;
        case Type::kPing:
          HandlePing(*h);
          break;
        case Type::kGoAway:
          st = HandleGoAway(*h);
          break;
      }
      if (!st) {
        Fail(st.error());
        return;
      }
      std::lock_guard lk(mu);
      if (shutdown) return;
    }
  }

  void HandlePing(const Header& h) {
    std::lock_guard lk(mu);
    if (h.flags & kFlagSYN) {
      EnqueueLocked(Header{kProtocolVersion, Type::kPing, kFlagACK, 0, h.length});
      return;
    }
    if (!(h.flags & kFlagACK)) return;
    if (keep_alive_ping && *keep_alive_ping == h.length) {
      keep_alive_ping.reset();
      next_keep_alive = SteadyClock::now() + config.keep_alive_interval;
      ScheduleLocked(next_keep_alive);
    }
    if (auto it = pings.find(h.length); it != pings.end()) {
      it->second = true;
      cv.notify_all();
    }
  }

  Status HandleGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal: {
        std::lock_guard lk(mu);
        remote_go_away = true;
        return base::Ok();
      }
      case kGoAwayProtocolError:
        return base::Fail("yamux protocol error");
      case kGoAwayInternalError:
        return base::Fail("remote yamux internal error");
      default:
        return base::Fail("unexpected go away received");
    }
  }

  // A SYN from the peer. Errors end the session.
  Status Incoming(uint32_t id) {
    std::unique_lock lk(mu);
    if (client != (id % 2 == 0)) return base::Fail(ErrBothClients());
    auto reset = [&] { EnqueueLocked(Header{kProtocolVersion, Type::kWindowUpdate, kFlagRST, id, 0}); };
    if (local_go_away) {
      reset();
      return base::Ok();
    }
    if (streams.contains(id)) {
      lk.unlock();
      FailProtocol(ErrDuplicateStream());
      return base::Fail(ErrDuplicateStream());
    }
    if (int(accept_queue.size()) >= config.accept_backlog) {
      reset();
      return base::Ok();
    }
    auto ss = std::make_shared<StreamState>(config.max_stream_window_size, St::kSYNReceived);
    streams[id] = ss;
    accept_queue.emplace_back(id, ss);
    cv.notify_all();
    return base::Ok();
  }

  // Flags of a stream frame; an error is a protocol fault.
  Status ProcessFlagsLocked(uint32_t id, StreamState& ss, uint16_t flags) {
    if (flags & kFlagACK) {
      if (ss.state == St::kSYNSent) SetStateLocked(ss, St::kEstablished);
    }
    if (flags & kFlagFIN) {
      switch (ss.state) {
        case St::kSYNSent:
        case St::kSYNReceived:
        case St::kEstablished:
          SetStateLocked(ss, St::kRemoteClose);
          break;
        case St::kLocalClose:
          SetStateLocked(ss, St::kClosed);
          RemoveLocked(id);
          break;
        default:
          return base::Fail(ErrUnexpectedFlag());
      }
      ss.fin_received = true;
      ss.cv.notify_all();
    }
    if (flags & kFlagRST) {
      SetStateLocked(ss, St::kReset);
      RemoveLocked(id);
      ss.cv.notify_all();
    }
    return base::Ok();
  }

  Status HandleStream(const Header& h) {
    if (h.flags & kFlagSYN) {
      if (auto st = Incoming(h.stream_id); !st) return st;
    }
    std::shared_ptr<StreamState> ss;
    bool overrun = false;
    {
      std::lock_guard lk(mu);
      if (auto it = streams.find(h.stream_id); it != streams.end()) ss = it->second;
      // The window only grows while the payload is read (this thread alone
      // spends it), so checking before reading is final.
      overrun = ss && h.type == Type::kData && h.length > ss->recv.window();
    }
    if (overrun) {
      FailProtocol(ErrRecvWindowExceeded());
      return base::Fail(ErrRecvWindowExceeded());
    }
    if (!ss) {
      // A frame for a stream that is gone (reset, closed): its data is read
      // and dropped.
      if (h.type == Type::kData && h.length > 0) return Discard(h.length);
      return base::Ok();
    }
    Piece payload(h.type == Type::kData ? h.length : 0);
    if (!payload.empty()) {
      if (auto st = ReadFull(payload.span()); !st) return st;
    }
    std::unique_lock lk(mu);
    if (shutdown) return base::Ok();
    if (auto st = ProcessFlagsLocked(h.stream_id, *ss, h.flags); !st) {
      lk.unlock();
      FailProtocol(st.error());
      return st;
    }
    if (h.type == Type::kWindowUpdate) {
      ss->send.Grow(h.length);
      ss->cv.notify_all();
      return base::Ok();
    }
    if (auto st = ss->recv.Receive(h.length); !st) {
      lk.unlock();
      FailProtocol(st.error());
      return st;
    }
    if (ss->app_closed) {
      ss->recv.Consume(h.length);  // nobody reads it; the window stays spent
    } else {
      ss->buf.push(std::move(payload));
    }
    ss->cv.notify_all();
    return base::Ok();
  }

  // --- time-outs ----------------------------------------------------------
  //
  // Keep-alive pings and the stream open and close time-outs run on the
  // process's steady clock thread, which serves every session: a session
  // has no timer thread of its own. A call only looks at the clock and
  // queues frames; it never blocks.

  // Makes sure a timer call comes at `when` at the latest.
  void ScheduleLocked(SteadyTime when) {
    if (shutdown || when >= timer_at) return;
    timer_at = when;
    std::weak_ptr<Core> self = weak_from_this();
    base::SystemSteadyClock().CallAt(when, self, [self, when] {
      if (auto core = self.lock()) core->OnTimer(when);
    });
  }

  // A time-out ended the session: the connection is closed on a thread of
  // its own (inline when no thread can be made).
  void FailFromTimer(std::unique_lock<std::mutex>& lk, Error err) {
    if (!EndLocked(std::move(err))) return;
    try {
      closer = std::thread([c = conn] { (void)c->Close(); });
    } catch (const std::system_error&) {
      lk.unlock();
      (void)conn->Close();
    }
  }

  void OnTimer(SteadyTime when) {
    std::unique_lock lk(mu);
    if (when == timer_at) timer_at = SteadyTime::max();
    if (shutdown) return;
    const auto now = SteadyClock::now();
    if (config.enable_keep_alive) {
      if (keep_alive_ping && now >= keep_alive_deadline) return FailFromTimer(lk, ErrKeepAliveTimeout());
      if (!keep_alive_ping && now >= next_keep_alive) {
        uint32_t id = next_ping++;
        keep_alive_ping = id;
        keep_alive_deadline = now + config.connection_write_timeout;
        EnqueueLocked(Header{kProtocolVersion, Type::kPing, kFlagSYN, 0, id});
      }
    }
    SteadyTime wake = SteadyTime::max();
    if (config.enable_keep_alive) wake = keep_alive_ping ? keep_alive_deadline : next_keep_alive;
    std::vector<uint32_t> expired;
    for (auto& [id, ss] : streams) {
      if (ss->state == St::kSYNSent && ss->open_deadline) {
        if (now >= *ss->open_deadline) return FailFromTimer(lk, StreamOpenTimeout());
        wake = std::min(wake, *ss->open_deadline);
      }
      if (ss->state == St::kLocalClose && ss->close_deadline) {
        if (now >= *ss->close_deadline) {
          expired.push_back(id);
        } else {
          wake = std::min(wake, *ss->close_deadline);
        }
      }
    }
    for (uint32_t id : expired) {
      // The peer never finished its side: reset the stream so both ends
      // let go of it.
      auto ss = streams[id];
      SetStateLocked(*ss, St::kClosed);
      RemoveLocked(id);
      ss->cv.notify_all();
      EnqueueLocked(Header{kProtocolVersion, Type::kWindowUpdate, kFlagRST, id, 0});
    }
    if (wake != SteadyTime::max()) ScheduleLocked(wake);
  }

  void Join() {
    std::call_once(joined, [&] {
      if (reader.joinable()) reader.join();
      if (writer.joinable()) writer.join();
      // The session has ended (Join follows it), so no timer call starts a
      // closer any more.
      std::thread c;
      {
        std::lock_guard lk(mu);
        c = std::move(closer);
      }
      if (c.joinable()) c.join();
    });
  }
};

// --- config ----------------------------------------------------------------

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  if (c.accept_backlog <= 0) return base::Fail("backlog must be positive");
  if (c.enable_keep_alive && c.keep_alive_interval <= std::chrono::nanoseconds::zero()) {
    return base::Fail("keep-alive interval must be positive");
  }
  if (c.max_stream_window_size < kInitialStreamWindow) {
    return base::Fail("MaxStreamWindowSize must be larger than 262144");
  }
  return base::Ok();
}

// --- session ---------------------------------------------------------------

struct Session::Private {};

Session::Session(Private, std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<netio::Conn> conn, const Config& config) {
  return Start(std::move(conn), config, true);
}

Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<netio::Conn> conn, const Config& config) {
  return Start(std::move(conn), config, false);
}

Result<std::shared_ptr<Session>> Session::Start(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                bool client) {
  if (auto st = VerifyConfig(config); !st) return base::Fail(st.error());
  auto core = std::make_shared<Core>(std::move(conn), config, client);
  Core* c = core.get();
  try {
    c->writer = std::thread([c] { c->WriterLoop(); });
    c->reader = std::thread([c] { c->ReaderLoop(); });
  } catch (const std::system_error& e) {
    c->Fail(base::Error(std::string("start session threads: ") + e.what()));
    c->Join();
    return base::Fail(*c->reason);
  }
  if (config.enable_keep_alive) {
    std::lock_guard lk(c->mu);
    c->next_keep_alive = SteadyClock::now() + config.keep_alive_interval;
    c->ScheduleLocked(c->next_keep_alive);
  }
  return std::make_shared<Session>(Private{}, std::move(core));
}

Session::~Session() {
  (void)Close();
  core_->Join();
}

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.shutdown || c.remote_go_away || c.pending_syn < c.config.accept_backlog; });
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  if (c.remote_go_away) return base::Fail(ErrRemoteGoAway());
  uint32_t id = c.next_id;
  if (id >= std::numeric_limits<uint32_t>::max() - 1) return base::Fail(ErrStreamsExhausted());
  c.next_id += 2;
  auto ss = std::make_shared<StreamState>(c.config.max_stream_window_size, St::kInit);
  c.streams[id] = ss;
  auto t = c.SendWindowUpdateLocked(id, *ss);  // the SYN: always queued
  if (auto st = c.WaitWrittenLocked(lk, t.value_or(kNotQueued)); !st) {
    c.RemoveLocked(id);
    return base::Fail(st.error());
  }
  return std::make_shared<Stream>(core_, id, ss);
}

Result<std::shared_ptr<Stream>> Session::AcceptStream(const base::Context& ctx) {
  auto& c = *core_;
  auto core = core_;
  auto wake = base::AfterFunc(ctx, [core] {
    std::lock_guard lk(core->mu);
    core->cv.notify_all();
  });
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.shutdown || !c.accept_queue.empty() || ctx.Done(); });
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  if (c.accept_queue.empty()) {
    auto err = ctx.Err();
    return base::Fail(err ? *err : base::ErrCanceled());
  }
  auto [id, ss] = c.accept_queue.front();
  c.accept_queue.pop_front();
  c.SendWindowUpdateLocked(id, *ss);
  lk.unlock();
  wake.Stop();
  return std::make_shared<Stream>(core_, id, ss);
}

Result<std::chrono::nanoseconds> Session::Ping() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  uint32_t id = c.next_ping++;
  c.pings[id] = false;
  auto start = SteadyClock::now();
  c.EnqueueLocked(Header{kProtocolVersion, Type::kPing, kFlagSYN, 0, id});
  c.cv.wait_until(lk, start + c.config.connection_write_timeout, [&] { return c.shutdown || c.pings[id]; });
  bool ok = c.pings[id];
  c.pings.erase(id);
  if (ok) return SteadyClock::now() - start;
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  return base::Fail(base::ErrTimeout());
}

Status Session::GoAway() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  c.local_go_away = true;
  auto t = c.EnqueueLocked(Header{kProtocolVersion, Type::kGoAway, 0, 0, kGoAwayNormal});
  return c.WaitWrittenLocked(lk, t);
}

Status Session::Close() {
  {
    std::lock_guard lk(core_->mu);
    if (core_->close_called) return base::Fail(ErrSessionShutdown());
    core_->close_called = true;
  }
  core_->Fail(ErrSessionShutdown());
  core_->Join();
  return base::Ok();
}

bool Session::IsClosed() const {
  std::lock_guard lk(core_->mu);
  return core_->shutdown;
}

std::optional<Error> Session::CloseReason() const {
  std::lock_guard lk(core_->mu);
  return core_->reason;
}

bool Session::WaitClosed(const base::Context& ctx) const {
  auto core = core_;
  auto wake = base::AfterFunc(ctx, [core] {
    std::lock_guard lk(core->mu);
    core->cv.notify_all();
  });
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->shutdown || ctx.Done(); });
  bool closed = core_->shutdown;
  lk.unlock();
  wake.Stop();
  return closed;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(core_->mu);
  return core_->streams.size();
}

netio::Addr Session::LocalAddr() const { return core_->conn->LocalAddr(); }
netio::Addr Session::RemoteAddr() const { return core_->conn->RemoteAddr(); }

// --- stream ----------------------------------------------------------------

namespace {

bool Passed(netio::TimePoint d) { return d != netio::TimePoint{} && SteadyClock::now() >= d; }

template <class Pred>
void WaitStream(std::unique_lock<std::mutex>& lk, StreamState& ss, const netio::TimePoint& deadline, Pred pred) {
  while (!pred()) {
    if (deadline == netio::TimePoint{}) {
      ss.cv.wait(lk);
    } else {
      if (SteadyClock::now() >= deadline) return;
      ss.cv.wait_until(lk, deadline);
    }
  }
}

}  // namespace

Stream::Stream(std::shared_ptr<Core> core, uint32_t id, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), id_(id), state_(std::move(state)) {}

Stream::~Stream() {
  bool open;
  {
    std::lock_guard lk(core_->mu);
    open = !state_->app_closed;
  }
  if (open) (void)Close();
}

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  auto& c = *core_;
  auto& ss = *state_;
  std::unique_lock lk(c.mu);
  for (;;) {
    if (ss.app_closed) return base::Fail(base::ErrClosed());
    if (!ss.buf.empty()) {
      if (buf.empty()) return 0;
      const size_t n = ss.buf.take(buf);
      ss.recv.Consume(uint32_t(n));
      if (!c.shutdown && ss.state != St::kReset && ss.state != St::kClosed && !ss.fin_received) {
        c.SendWindowUpdateLocked(id_, ss);
      }
      return n;
    }
    if (ss.state == St::kReset) return base::Fail(ErrStreamReset());
    if (ss.fin_received) return base::Fail(base::ErrEOF());
    if (c.shutdown || ss.state == St::kClosed) return base::Fail(ErrSessionShutdown());
    if (Passed(ss.read_deadline)) return base::Fail(base::ErrTimeout());
    WaitStream(lk, ss, ss.read_deadline, [&] {
      return ss.app_closed || !ss.buf.empty() || ss.state == St::kReset || ss.fin_received || c.shutdown ||
             ss.state == St::kClosed;
    });
  }
}

// Returns once every byte is queued for the writer thread (a failure of
// the connection afterwards ends the session). Waits for the send window,
// and for room in the session's queue.
Result<size_t> Stream::Write(std::span<const uint8_t> buf) {
  auto& c = *core_;
  auto& ss = *state_;
  std::unique_lock lk(c.mu);
  size_t total = 0;
  // Waiting for room is bounded like a frame waiting to be written.
  constexpr SteadyTime kUnset = SteadyTime::max();
  SteadyTime room_limit = kUnset;
  struct RoomWait {  // leaves the writer's list on every way out (under the lock)
    Core& c;
    StreamState* ss;
    ~RoomWait() { std::erase(c.room_waiters, ss); }
  } room_wait{c, &ss};
  while (total < buf.size()) {
    for (;;) {
      if (ss.app_closed || ss.fin_sent) return base::Fail(base::ErrClosed());
      if (ss.state == St::kReset) return base::Fail(ErrStreamReset());
      if (c.shutdown || ss.state == St::kClosed)
        return base::Fail(c.write_err.value_or(ErrSessionShutdown()));
      const bool room = c.pending.size() < kQueueLimit;
      if (ss.send.window() > 0 && room) break;
      if (Passed(ss.write_deadline)) return base::Fail(base::ErrTimeout());
      if (!room) {
        const auto now = SteadyClock::now();
        if (room_limit == kUnset) room_limit = now + c.config.connection_write_timeout;
        if (now >= room_limit) return base::Fail(ErrConnectionWriteTimeout());
        if (std::find(c.room_waiters.begin(), c.room_waiters.end(), &ss) == c.room_waiters.end())
          c.room_waiters.push_back(&ss);
        netio::TimePoint until = ss.write_deadline;
        if (until == netio::TimePoint{} || room_limit < until) until = room_limit;
        ss.cv.wait_until(lk, until);
        continue;
      }
      room_limit = kUnset;
      WaitStream(lk, ss, ss.write_deadline, [&] {
        return ss.app_closed || ss.fin_sent || ss.state == St::kReset || c.shutdown || ss.state == St::kClosed ||
               ss.send.window() > 0;
      });
    }
    room_limit = kUnset;
    const uint32_t n = ss.send.Take(uint32_t(std::min(buf.size() - total, kMaxDataFrame)));
    const uint16_t flags = c.SendFlagsLocked(ss);
    c.EnqueueLocked(Header{kProtocolVersion, Type::kData, flags, id_, n}, buf.subspan(total, n));
    total += n;
  }
  return total;
}

Status Stream::CloseWrite() {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  if (state_->app_closed) return base::Fail(base::ErrClosed());
  if (state_->state == St::kReset) return base::Fail(ErrStreamReset());
  if (c.shutdown) return base::Fail(ErrSessionShutdown());
  c.SendFINLocked(id_, *state_);
  state_->cv.notify_all();
  return base::Ok();
}

Status Stream::Close() {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  auto& ss = *state_;
  if (ss.app_closed) return base::Fail(base::ErrClosed());
  ss.app_closed = true;
  ss.buf.clear();
  c.SendFINLocked(id_, ss);
  if (ss.state == St::kLocalClose && !c.shutdown) {
    ss.close_deadline = SteadyClock::now() + c.config.stream_close_timeout;
    c.ScheduleLocked(*ss.close_deadline);
  }
  ss.cv.notify_all();
  return base::Ok();
}

Status Stream::SetReadDeadline(netio::TimePoint t) {
  std::lock_guard lk(core_->mu);
  state_->read_deadline = t;
  state_->cv.notify_all();
  return base::Ok();
}

Status Stream::SetWriteDeadline(netio::TimePoint t) {
  std::lock_guard lk(core_->mu);
  state_->write_deadline = t;
  state_->cv.notify_all();
  return base::Ok();
}

netio::Addr Stream::LocalAddr() const { return core_->conn->LocalAddr(); }
netio::Addr Stream::RemoteAddr() const { return core_->conn->RemoteAddr(); }

}  // namespace brantel::yamux
