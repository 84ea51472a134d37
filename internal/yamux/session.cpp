#include "internal/yamux/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brantel::yamux {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using P = StreamPhase;

// Outgoing frames wait in one buffer that the writer thread takes whole;
// a stream's write waits only while this much is queued, so that its
// caller fills its next buffer while the writer sends the last one.
constexpr size_t kQueueLimit = 256 * 1024;
// Queue buffers larger than this are given back once the queue is empty.
constexpr size_t kIdleQueueCapacity = 64 * 1024;

// What the threads of a stream's calls wait on; the machine keeps it as
// the stream's user data.
struct Waiter {
  std::condition_variable cv;
};

Waiter& WaiterOf(StreamState& ss) {
  if (!ss.user) ss.user = std::make_shared<Waiter>();
  return *static_cast<Waiter*>(ss.user.get());
}

}  // namespace

// The edge of a session around its Machine: the lock, the reader and
// writer threads, the connection, the waits of the application's calls and
// the timer on the injected clock. Every machine call is made under `mu`,
// and Dispatch then wakes whoever waits on what changed.
struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<netio::Conn> c, const Config& cfg, bool is_client, const base::SteadyClock& clk)
      : conn(std::move(c)), config(cfg), clock(clk), m(cfg, is_client, clk.Now()) {}

  std::shared_ptr<netio::Conn> conn;
  const Config config;
  const base::SteadyClock& clock;

  mutable std::mutex mu;
  std::condition_variable cv;         // accept queue, pending opens, pings, written frames, close
  std::condition_variable writer_cv;  // outgoing queue
  Machine m;
  std::vector<MachineEvent> events;  // Dispatch's scratch
  // Bytes are counted over the session's life: the machine's Queued went
  // into its outgoing buffer, `written` reached the connection.
  QueuePos written = 0;
  std::optional<Error> write_err;  // the writer's failure
  int written_waiters = 0;         // callers waiting on cv for `written`
  // Streams whose write waits for room in the queue; the writer wakes them.
  std::vector<StreamState*> room_waiters;
  bool close_called = false;
  // A batch is being written: by the writer thread, or by the thread of a
  // stream call that found the connection idle (WriteInlineLocked). Whoever
  // set it owns `batch` and is the only one writing on the connection.
  bool writing = false;
  std::vector<uint8_t> batch;

  // The earliest time a timer call of this session waits for on the clock
  // (max: none). Later calls may wait too; each one runs the machine's
  // time-outs when it comes.
  SteadyTime timer_at = SteadyTime::max();
  // The thread that is handing the clock a timer: a clock that has passed
  // the time already calls back at once on that thread, under the lock.
  std::atomic<std::thread::id> scheduling{};
  bool due_inline = false;

  std::thread reader, writer;
  // Closes the connection for a time-out that ended the session: closing
  // may wait on the network, which the clock's thread must not.
  std::thread closer;
  std::once_flag joined;

  TimePoint Now() const { return clock.Now(); }

  // --- the machine's output ---------------------------------------------------

  void WakeRoomWaiters() {
    for (StreamState* w : room_waiters) WaiterOf(*w).cv.notify_all();
    room_waiters.clear();
  }

  // Wakes the waiters of what the last machine calls changed; the writer
  // thread only when `wake_writer` (a caller about to write the queue
  // itself does not need it).
  void DispatchLocked(bool wake_writer = true) {
    m.TakeEvents(events);
    bool session = false, output = false;
    for (auto& e : events) {
      switch (e.kind) {
        case MachineEvent::Kind::kStream:
          if (e.stream->user) WaiterOf(*e.stream).cv.notify_all();
          break;
        case MachineEvent::Kind::kSession:
          session = true;
          break;
        case MachineEvent::Kind::kOutput:
          output = true;
          break;
      }
    }
    events.clear();
    if (m.IsShutdown()) {
      WakeRoomWaiters();
      writer_cv.notify_all();
    } else if (output && wake_writer && !writing) {
      writer_cv.notify_one();
    }
    if (session) cv.notify_all();
  }

  // Waits until the frame ending at `pos` is written: at most the
  // connection write time-out, and at most `deadline` when one is set
  // (then base::ErrTimeout()).
  Status WaitWrittenLocked(std::unique_lock<std::mutex>& lk, QueuePos pos, netio::TimePoint deadline = {}) {
    auto limit = SteadyClock::now() + config.connection_write_timeout;
    bool user_limit = deadline != netio::TimePoint{} && deadline < limit;
    if (user_limit) limit = deadline;
    ++written_waiters;
    cv.wait_until(lk, limit, [&] { return m.IsShutdown() || written >= pos; });
    --written_waiters;
    if (pos != kNotQueued && written >= pos) return base::Ok();
    if (m.IsShutdown()) return base::Fail(write_err.value_or(ErrSessionShutdown()));
    return base::Fail(user_limit ? base::ErrTimeout() : ErrConnectionWriteTimeout());
  }

  // Ends the session with `err` and closes the connection. Called without
  // the lock.
  void Fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (!m.End(std::move(err))) return;
      DispatchLocked();
    }
    (void)conn->Close();
  }

  // Lets the go-away of a protocol fault be written (briefly), then ends
  // the session.
  void FailWith(std::unique_lock<std::mutex>& lk, Fault f) {
    if (f.go_away) {
      DispatchLocked();
      (void)WaitWrittenLocked(lk, m.Queued());
    }
    lk.unlock();
    Fail(std::move(f.err));
  }

  // --- threads ------------------------------------------------------------

  // Writes the queue whole as one batch, with the lock released during the
  // write; `writing` must be set by the caller. False when the write failed
  // (the session has then ended, and the lock is held again).
  bool WriteBatchLocked(std::unique_lock<std::mutex>& lk) {
    batch.clear();
    batch.swap(m.Outgoing());
    WakeRoomWaiters();
    lk.unlock();
    auto st = base::WriteFull(*conn, batch);
    lk.lock();
    if (!st) {
      writing = false;
      if (!m.IsShutdown()) write_err = st.error();
      lk.unlock();
      Fail(st.error());
      lk.lock();
      return false;
    }
    written += batch.size();
    if (written_waiters > 0) cv.notify_all();
    if (m.Outgoing().empty()) {  // idle: a quiet session keeps no large buffers
      if (batch.capacity() > kIdleQueueCapacity) std::vector<uint8_t>().swap(batch);
      if (m.Outgoing().capacity() > kIdleQueueCapacity) std::vector<uint8_t>().swap(m.Outgoing());
    }
    return true;
  }

  // Writes whatever is queued in one go: fewer writes on the connection,
  // and so fewer records and carrier frames below it. Writers that queue
  // meanwhile fill the other buffer.
  void WriterLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      writer_cv.wait(lk, [&] { return m.IsShutdown() || (!writing && !m.Outgoing().empty()); });
      if (m.IsShutdown()) return;
      writing = true;
      if (!WriteBatchLocked(lk)) return;
      writing = false;
    }
  }

  // Hands what a stream call has just queued on: to the writer thread, or,
  // for a stream with direct writes, written on the calling thread when no
  // batch is being written. Frames that others queue meanwhile go to the
  // writer thread, which is woken for them at the end.
  void QueuedByCallLocked(std::unique_lock<std::mutex>& lk, bool direct) {
    if (!direct) return DispatchLocked();
    DispatchLocked(/*wake_writer=*/false);
    WriteInlineLocked(lk);
  }

  void WriteInlineLocked(std::unique_lock<std::mutex>& lk) {
    if (writing || m.IsShutdown() || m.Outgoing().empty()) {
      if (!writing && !m.Outgoing().empty()) writer_cv.notify_one();
      return;
    }
    writing = true;
    if (!WriteBatchLocked(lk)) return;
    writing = false;
    if (!m.Outgoing().empty()) writer_cv.notify_one();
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

  // One frame from the connection through the machine; false when the
  // session has ended.
  bool ReadFrame() {
    HeaderBytes hb;
    if (auto st = ReadFull(hb); !st) {
      Fail(st.error());
      return false;
    }
    auto h = Decode(hb);
    std::unique_lock lk(mu);
    if (!h) {
      FailWith(lk, m.ProtocolFault(h.error()));
      return false;
    }
    auto admitted = m.OnHeader(*h, Now());
    if (auto* f = std::get_if<Fault>(&admitted)) {
      FailWith(lk, std::move(*f));
      return false;
    }
    if (h->type == Type::kPing) RescheduleLocked(lk);  // an answered keep-alive moves the next one
    DispatchLocked();
    auto& admit = std::get<Machine::Admit>(admitted);
    if (admit.payload == Machine::Payload::kDiscard) {
      lk.unlock();
      if (auto st = Discard(h->length); !st) {
        Fail(st.error());
        return false;
      }
      lk.lock();
    }
    if (admit.stream) {
      Piece payload(admit.payload == Machine::Payload::kRead ? h->length : 0);
      if (!payload.empty()) {
        lk.unlock();
        if (auto st = ReadFull(payload.span()); !st) {
          Fail(st.error());
          return false;
        }
        lk.lock();
      }
      if (auto f = m.OnFrame(*h, admit.stream, std::move(payload))) {
        FailWith(lk, std::move(*f));
        return false;
      }
      DispatchLocked();
    }
    return !m.IsShutdown();
  }

  void ReaderLoop() {
    while (ReadFrame()) {
    }
  }

  // --- time-outs ----------------------------------------------------------
  //
  // The machine's time-outs (keep-alive pings, the stream open and close
  // time-outs) run on the session's steady clock, whose timer thread serves
  // every session of the process: a session has no timer thread of its
  // own. A timer call only runs the machine and queues frames; it never
  // blocks.

  // Makes sure a timer call comes at the machine's next wake at the latest.
  void RescheduleLocked(std::unique_lock<std::mutex>& lk) {
    const TimePoint when = m.NextWake();
    if (m.IsShutdown() || when >= timer_at) return;
    timer_at = when;
    std::weak_ptr<Core> self = weak_from_this();
    scheduling = std::this_thread::get_id();
    clock.CallAt(when, self, [self, when] {
      auto core = self.lock();
      if (!core) return;
      if (core->scheduling.load() == std::this_thread::get_id()) {
        core->due_inline = true;  // this thread holds the lock: run below
        return;
      }
      core->OnTimer(when);
    });
    scheduling = std::thread::id{};
    if (std::exchange(due_inline, false)) TickLocked(lk, when);
  }

  // A time-out ended the session: the connection is closed on a thread of
  // its own (inline when no thread can be made).
  void CloseFromTimer(std::unique_lock<std::mutex>& lk) {
    try {
      closer = std::thread([c = conn] { (void)c->Close(); });
    } catch (const std::system_error&) {
      lk.unlock();
      (void)conn->Close();
      lk.lock();
    }
  }

  void TickLocked(std::unique_lock<std::mutex>& lk, TimePoint when) {
    if (when == timer_at) timer_at = SteadyTime::max();
    if (m.IsShutdown()) return;
    m.Tick(Now());
    DispatchLocked();
    if (m.IsShutdown()) return CloseFromTimer(lk);
    RescheduleLocked(lk);
  }

  void OnTimer(TimePoint when) {
    std::unique_lock lk(mu);
    TickLocked(lk, when);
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

// --- session ---------------------------------------------------------------

struct Session::Private {};

Session::Session(Private, std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                 const base::SteadyClock& clock) {
  return Start(std::move(conn), config, true, clock);
}

Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                 const base::SteadyClock& clock) {
  return Start(std::move(conn), config, false, clock);
}

Result<std::shared_ptr<Session>> Session::Start(std::shared_ptr<netio::Conn> conn, const Config& config,
                                                bool client, const base::SteadyClock& clock) {
  if (auto st = VerifyConfig(config); !st) return base::Fail(st.error());
  auto core = std::make_shared<Core>(std::move(conn), config, client, clock);
  Core* c = core.get();
  try {
    c->writer = std::thread([c] { c->WriterLoop(); });
    c->reader = std::thread([c] { c->ReaderLoop(); });
  } catch (const std::system_error& e) {
    c->Fail(base::Error(std::string("start session threads: ") + e.what()));
    c->Join();
    return base::Fail(*c->m.Reason());
  }
  {
    std::unique_lock lk(c->mu);
    c->RescheduleLocked(lk);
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
  c.cv.wait(lk, [&] { return c.m.MayOpen(); });
  auto opened = c.m.OpenStream(c.Now());
  if (!opened) return base::Fail(opened.error());
  auto [id, ss] = *std::move(opened);
  const QueuePos syn = c.m.Queued();
  WaiterOf(*ss);
  c.RescheduleLocked(lk);
  c.DispatchLocked();
  if (auto st = c.WaitWrittenLocked(lk, syn); !st) {
    c.m.Remove(id);
    c.DispatchLocked();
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
  c.cv.wait(lk, [&] { return c.m.IsShutdown() || c.m.HasIncoming() || ctx.Done(); });
  if (c.m.IsShutdown()) return base::Fail(ErrSessionShutdown());
  auto next = c.m.Accept(c.Now());
  if (!next) {
    auto err = ctx.Err();
    return base::Fail(err ? *err : base::ErrCanceled());
  }
  WaiterOf(*next->second);
  c.DispatchLocked();
  lk.unlock();
  wake.Stop();
  return std::make_shared<Stream>(core_, next->first, next->second);
}

Result<std::chrono::nanoseconds> Session::Ping() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  if (c.m.IsShutdown()) return base::Fail(ErrSessionShutdown());
  const uint32_t id = c.m.Ping();
  c.DispatchLocked();
  auto start = SteadyClock::now();
  c.cv.wait_until(lk, start + c.config.connection_write_timeout,
                  [&] { return c.m.IsShutdown() || c.m.PingAnswered(id); });
  const bool ok = c.m.PingAnswered(id);
  c.m.ForgetPing(id);
  if (ok) return SteadyClock::now() - start;
  if (c.m.IsShutdown()) return base::Fail(ErrSessionShutdown());
  return base::Fail(base::ErrTimeout());
}

Status Session::GoAway() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  if (c.m.IsShutdown()) return base::Fail(ErrSessionShutdown());
  auto t = c.m.GoAway();
  c.DispatchLocked();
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
  return core_->m.IsShutdown();
}

std::optional<Error> Session::CloseReason() const {
  std::lock_guard lk(core_->mu);
  return core_->m.Reason();
}

bool Session::WaitClosed(const base::Context& ctx) const {
  auto core = core_;
  auto wake = base::AfterFunc(ctx, [core] {
    std::lock_guard lk(core->mu);
    core->cv.notify_all();
  });
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->m.IsShutdown() || ctx.Done(); });
  bool closed = core_->m.IsShutdown();
  lk.unlock();
  wake.Stop();
  return closed;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(core_->mu);
  return core_->m.NumStreams();
}

netio::Addr Session::LocalAddr() const { return core_->conn->LocalAddr(); }
netio::Addr Session::RemoteAddr() const { return core_->conn->RemoteAddr(); }

// --- stream ----------------------------------------------------------------

namespace {

bool Passed(netio::TimePoint d) { return d != netio::TimePoint{} && SteadyClock::now() >= d; }

template <class Pred>
void WaitStream(std::unique_lock<std::mutex>& lk, StreamState& ss, const netio::TimePoint& deadline, Pred pred) {
  auto& cv = WaiterOf(ss).cv;
  while (!pred()) {
    if (deadline == netio::TimePoint{}) {
      cv.wait(lk);
    } else {
      if (SteadyClock::now() >= deadline) return;
      cv.wait_until(lk, deadline);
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
      const size_t n = c.m.Read(id_, ss, buf, c.Now());
      c.QueuedByCallLocked(lk, direct_writes_);  // the window update the read made
      return n;
    }
    if (ss.phase == P::kReset) return base::Fail(ErrStreamReset());
    if (ss.fin_received) return base::Fail(base::ErrEOF());
    if (c.m.IsShutdown() || ss.phase == P::kClosed) return base::Fail(ErrSessionShutdown());
    if (Passed(read_deadline_)) return base::Fail(base::ErrTimeout());
    WaitStream(lk, ss, read_deadline_, [&] {
      return ss.app_closed || !ss.buf.empty() || ss.phase == P::kReset || ss.fin_received || c.m.IsShutdown() ||
             ss.phase == P::kClosed;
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
  auto& cv = WaiterOf(ss).cv;
  while (total < buf.size()) {
    for (;;) {
      if (ss.app_closed || ss.fin_sent) return base::Fail(base::ErrClosed());
      if (ss.phase == P::kReset) return base::Fail(ErrStreamReset());
      if (c.m.IsShutdown() || ss.phase == P::kClosed) return base::Fail(c.write_err.value_or(ErrSessionShutdown()));
      const bool room = c.m.Outgoing().size() < kQueueLimit;
      if (ss.send.window() > 0 && room) break;
      if (Passed(write_deadline_)) return base::Fail(base::ErrTimeout());
      if (!room) {
        const auto now = SteadyClock::now();
        if (room_limit == kUnset) room_limit = now + c.config.connection_write_timeout;
        if (now >= room_limit) return base::Fail(ErrConnectionWriteTimeout());
        if (std::find(c.room_waiters.begin(), c.room_waiters.end(), &ss) == c.room_waiters.end())
          c.room_waiters.push_back(&ss);
        netio::TimePoint until = write_deadline_;
        if (until == netio::TimePoint{} || room_limit < until) until = room_limit;
        cv.wait_until(lk, until);
        continue;
      }
      room_limit = kUnset;
      WaitStream(lk, ss, write_deadline_, [&] {
        return ss.app_closed || ss.fin_sent || ss.phase == P::kReset || c.m.IsShutdown() ||
               ss.phase == P::kClosed || ss.send.window() > 0;
      });
    }
    room_limit = kUnset;
    total += c.m.SendData(id_, ss, buf.subspan(total), c.Now());
    c.QueuedByCallLocked(lk, direct_writes_);
  }
  return total;
}

Status Stream::CloseWrite() {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  if (state_->app_closed) return base::Fail(base::ErrClosed());
  if (state_->phase == P::kReset) return base::Fail(ErrStreamReset());
  if (c.m.IsShutdown()) return base::Fail(ErrSessionShutdown());
  c.m.CloseWrite(id_, *state_, c.Now());
  c.DispatchLocked();
  WaiterOf(*state_).cv.notify_all();
  return base::Ok();
}

Status Stream::Close() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  auto& ss = *state_;
  if (ss.app_closed) return base::Fail(base::ErrClosed());
  c.m.Close(id_, ss, c.Now());
  c.RescheduleLocked(lk);
  c.DispatchLocked();
  WaiterOf(ss).cv.notify_all();
  return base::Ok();
}

Status Stream::SetReadDeadline(netio::TimePoint t) {
  std::lock_guard lk(core_->mu);
  read_deadline_ = t;
  WaiterOf(*state_).cv.notify_all();
  return base::Ok();
}

Status Stream::SetWriteDeadline(netio::TimePoint t) {
  std::lock_guard lk(core_->mu);
  write_deadline_ = t;
  WaiterOf(*state_).cv.notify_all();
  return base::Ok();
}

void Stream::SetDirectWrites(bool on) {
  std::lock_guard lk(core_->mu);
  direct_writes_ = on;
}

netio::Addr Stream::LocalAddr() const { return core_->conn->LocalAddr(); }
netio::Addr Stream::RemoteAddr() const { return core_->conn->RemoteAddr(); }

}  // namespace brantel::yamux
