/*
 * Two PipeEnds share one PipeState. A Write publishes a span over the caller's own buffer in
 * offered[me] and blocks until the reader has consumed it, so Read copies straight from the
 * writer's memory and nothing is buffered. Per-end busy flags allow one reader and one writer per
 * end at a time. Every change of state (data taken, close, deadline moved, busy cleared) calls
 * notify_all on the single condition variable, and every wait re-checks its predicate.
 */
#include "internal/netio/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace brantel::netio {
namespace {

// The state both ends share: one lock and one condition for everything,
// which is plenty for the byte rates of an interactive stream.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // Data offered by the writer of direction d (0: end 0 to end 1), not yet
  // taken by the reader.
  std::span<const uint8_t> offered[2];
  bool closed[2] = {false, false};  // by end
  TimePoint readDeadline[2] = {}, writeDeadline[2] = {};
  bool readerBusy[2] = {false, false}, writerBusy[2] = {false, false};
};

// Waits on the state's condition until `ready` or the deadline; false on the
// deadline. The lock is held.
template <class Ready>
bool waitUntil(std::unique_lock<std::mutex>& lk, PipeState& s, const TimePoint& deadline, Ready ready) {
  for (;;) {
    if (ready()) return true;
    // TimePoint{} means no deadline. A deadline already past returns at once without waiting. The
    // deadline arrives as a reference into PipeState, so one moved by SetReadDeadline or
    // SetWriteDeadline is seen after the notify wakes the wait.
    if (deadline != TimePoint{} && Clock::now() >= deadline) return false;
    if (deadline == TimePoint{})
      s.cv.wait(lk);
    else
      s.cv.wait_until(lk, deadline);
  }
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), me_(side), peer_(1 - side) {}
  // The result is discarded, so destroying an end that was already closed is not an error.
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    // One reader at a time per end.
    s_->cv.wait(lk, [&] { return !s_->readerBusy[me_] || s_->closed[me_]; });
    if (s_->closed[me_]) return base::Fail(base::ErrClosed());
    s_->readerBusy[me_] = true;
    // Clears the busy flag and wakes the other waiters on every return path, errors included.
    struct Busy {
      PipeState& s;
      int side;
      ~Busy() {
        s.readerBusy[side] = false;
        s.cv.notify_all();
      }
    } busy{*s_, me_};
    // The peer writes in direction peer_.
    std::span<const uint8_t>& offered = s_->offered[peer_];
    const bool ok = waitUntil(lk, *s_, s_->readDeadline[me_], [&] {
      // An empty buf is ready at once and leads to the final return of 0, unless this end is
      // closed.
      return s_->closed[me_] || s_->closed[peer_] || !offered.empty() || buf.empty();
    });
    if (s_->closed[me_]) return base::Fail(base::ErrClosed());
    // Checked before the peer's close and the timeout, so bytes still on offer are handed over
    // first.
    if (!offered.empty()) {
      const size_t n = std::min(buf.size(), offered.size());
      std::memcpy(buf.data(), offered.data(), n);
      offered = offered.subspan(n);
      return n;
    }
    if (s_->closed[peer_]) return base::Fail(base::ErrEOF());
    // Only an empty buf reaches the final return of 0 without a timeout.
    if (!ok) return base::Fail(base::ErrTimeout());
    return size_t{0};
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->writerBusy[me_] || s_->closed[me_]; });
    if (s_->closed[me_] || s_->closed[peer_]) return base::Fail(base::ErrClosed());
    s_->writerBusy[me_] = true;
    struct Busy {
      PipeState& s;
      int side;
      ~Busy() {
        // Withdraws the offer so the reader can never touch the buffer after Write has returned.
        s.offered[side] = {};
        s.writerBusy[side] = false;
        s.cv.notify_all();
      }
    } busy{*s_, me_};
    std::span<const uint8_t>& offered = s_->offered[me_];
    offered = buf;
    s_->cv.notify_all();
    const bool ok = waitUntil(lk, *s_, s_->writeDeadline[me_],
                              [&] { return s_->closed[me_] || s_->closed[peer_] || offered.empty(); });
    const size_t taken = buf.size() - offered.size();
    // Once every byte is taken, the write succeeds even if a close or a deadline arrived at the
    // same moment.
    if (offered.empty()) return taken;
    if (s_->closed[me_] || s_->closed[peer_]) return base::Fail(base::ErrClosed());
    if (!ok) return base::Fail(base::ErrTimeout());
    return taken;
  }

  Status Close() override {
    std::lock_guard lk(s_->mu);
    // A second Close on the same end fails with ErrClosed.
    if (s_->closed[me_]) return base::Fail(base::ErrClosed());
    s_->closed[me_] = true;
    s_->cv.notify_all();
    return base::Ok();
  }

  Status SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->readDeadline[me_] = t;
    s_->cv.notify_all();
    return base::Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->writeDeadline[me_] = t;
    s_->cv.notify_all();
    return base::Ok();
  }

  Addr LocalAddr() const override { return {"pipe", "pipe"}; }
  Addr RemoteAddr() const override { return {"pipe", "pipe"}; }

 private:
  std::shared_ptr<PipeState> s_;
  const int me_, peer_;
};

}  // namespace

// End 0 and end 1 share one state, which lives as long as either end.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace brantel::netio
