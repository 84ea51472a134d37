/*
 * Provides the process-wide real wall and steady clocks, plus the timer machinery of both steady
 * clocks. RealSteadyClock keeps timers in a multimap ordered by due time, guarded by one mutex.
 * One detached thread serves that map and sleeps on a condition variable until the earliest entry
 * is due. FakeSteadyClock keeps the same kind of map but fires entries only inside Advance. In
 * both clocks a timer runs with the lock released and is skipped when its owner has expired.
 */
#include "internal/base/clock.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

namespace brantel::base {
namespace {

class RealWallClock final : public WallClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// One thread serves every timer of the process. It starts with the first
// timer, so a process that never sets one (or sets its signal mask first)
// has no thread of ours before that.
class RealSteadyClock final : public SteadyClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void CallAt(TimePoint when, std::weak_ptr<const void> owner, std::function<void()> fire) const override {
    // call_once starts the serving thread on the first CallAt only; the thread is detached and
    // runs until the process ends.
    std::call_once(started_, [this] { std::thread([this] { Run(); }).detach(); });
    std::lock_guard lk(mu_);
    queue_.emplace(when, Timer{std::move(owner), std::move(fire)});
    // Wakes the thread so that a new, earlier timer cuts short a wait_until set for a later one.
    cv_.notify_one();
  }

 private:
  struct Timer {
    std::weak_ptr<const void> owner;
    std::function<void()> fire;
  };
  void Run() const {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        // No deadline to wait for, so only CallAt wakes it; a spurious wakeup just loops.
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // Timed out or woken, the loop rechecks the head, which may have changed meanwhile.
        cv_.wait_until(lk, first->first);
        continue;
      }
      // The timer is moved out and erased before unlocking, so CallAt can proceed while fire runs
      // and no entry fires twice.
      Timer t = std::move(first->second);
      queue_.erase(first);
      lk.unlock();
      if (!t.owner.expired()) t.fire();
      // Destroys the callback and whatever it captured before the lock is taken again.
      t = {};
      lk.lock();
    }
  }
  mutable std::once_flag started_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::multimap<TimePoint, Timer> queue_;
};

}  // namespace

const WallClock& SystemWallClock() {
  // Allocated and never deleted, so it survives static destruction.
  static const RealWallClock* clock = new RealWallClock();
  return *clock;
}

const SteadyClock& SystemSteadyClock() {
  // Never destroyed: its thread outlives every context.
  static const RealSteadyClock* clock = new RealSteadyClock();
  return *clock;
}

void FakeSteadyClock::CallAt(TimePoint when, std::weak_ptr<const void> owner, std::function<void()> fire) const {
  {
    std::lock_guard lk(mu_);
    // A time already reached is not queued; fire runs at once on the caller's thread, after the
    // lock is released, so it may call back into the clock.
    if (when > Now()) {
      timers_.emplace(when, Timer{std::move(owner), std::move(fire)});
      // Wakes any AwaitTimers or AwaitTimerAt waiters.
      added_.notify_all();
      return;
    }
  }
  if (!owner.expired()) fire();
}

void FakeSteadyClock::Advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lk(mu_);
  // target is fixed once, and the loop rechecks the head each time, so timers that fired callbacks
  // add at or before target also fire in this call.
  const TimePoint target = Now() + std::chrono::duration_cast<TimePoint::duration>(d);
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > target) break;
    // The clock steps to each timer's own time before firing it, and only forward.
    if (first->first > Now()) ns_.store(first->first.time_since_epoch().count());
    Timer t = std::move(first->second);
    timers_.erase(first);
    lk.unlock();
    if (!t.owner.expired()) t.fire();
    t = {};
    lk.lock();
  }
  // Finally moves to target unless the last timer already left the clock there.
  if (target > Now()) ns_.store(target.time_since_epoch().count());
}

bool FakeSteadyClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return added_.wait_for(lk, limit, [&] {
    // Timers whose owners are gone are purged first, so they do not count toward n.
    std::erase_if(timers_, [](const auto& kv) { return kv.second.owner.expired(); });
    return timers_.size() >= n;
  });
}

bool FakeSteadyClock::AwaitTimerAt(TimePoint when, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return added_.wait_for(lk, limit, [&] {
    const auto [first, last] = timers_.equal_range(when);
    // Several timers may share one instant; one with a live owner is enough.
    return std::any_of(first, last, [](const auto& kv) { return !kv.second.owner.expired(); });
  });
}

}  // namespace brantel::base
