// Injectable clocks. The wall clock (what time it is: validity windows,
// records, RFC 3339 texts) and the steady clock (how long something took:
// time-outs, tick gaps) are separate interfaces, so code cannot mix them up
// and tests can move each one on its own.
//
// A steady clock also runs timers: the deadlines of the contexts that run on
// it (see WithClock in context.h). The system's fires them from one timer
// thread; a FakeSteadyClock fires them as Advance moves past them, so tests
// of time-outs move virtual time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace brantel::base {

class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual TimePoint Now() const = 0;
};

class SteadyClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual TimePoint Now() const = 0;
  // Calls `fire` once, when this clock has reached `when` (at once, on this
  // thread, when it has already), unless `owner` is gone by then. `fire`
  // must be quick and must not block: ending a context is the use.
  virtual void CallAt(TimePoint when, std::weak_ptr<const void> owner, std::function<void()> fire) const = 0;
};

// The real clocks (process-wide, never destroyed).
const WallClock& SystemWallClock();
const SteadyClock& SystemSteadyClock();

// The pair of clocks a component reads; the system's unless a test gives
// its own. Both must outlive whatever holds the pair.
struct Clocks {
  const WallClock* wall = &SystemWallClock();
  const SteadyClock* steady = &SystemSteadyClock();
};

// Test clocks: they stand still until Set or Advance moves them. Safe to
// read and move from several threads. The wall clock may be moved
// backwards (a wall-clock step); the steady clock only forwards.
class FakeWallClock : public WallClock {
 public:
  explicit FakeWallClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)))  // 2026-01-01T00:00:00Z
      : ns_(start.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

class FakeSteadyClock : public SteadyClock {
 public:
  // Starts an hour after the epoch of the steady clock, an arbitrary point.
  FakeSteadyClock() : ns_(std::chrono::duration_cast<TimePoint::duration>(std::chrono::hours(1)).count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
  void CallAt(TimePoint when, std::weak_ptr<const void> owner, std::function<void()> fire) const override;
  // Moves the clock forward by `d`, firing on this thread, in time order,
  // every timer due by then, each with the clock standing at its own time.
  // Negative durations are ignored: a steady clock never goes back.
  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least `n` timers whose owners live wait for a later
  // time, so a test moves time only once the code it drives waits on the
  // clock; false when that takes longer than `limit` of real time.
  bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Blocks until a timer whose owner lives waits for exactly `when`, so a
  // test moves time once the code waits for that instant (a pause of known
  // length, told apart from the other timers running meanwhile); false when
  // that takes longer than `limit` of real time.
  bool AwaitTimerAt(TimePoint when, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  std::atomic<TimePoint::rep> ns_;
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  struct Timer {
    std::weak_ptr<const void> owner;
    std::function<void()> fire;
  };
  mutable std::multimap<TimePoint, Timer> timers_;
};

}  // namespace brantel::base
