// Injectable clocks. The wall clock (what time it is: validity windows,
// records, RFC 3339 texts) and the steady clock (how long something took:
// time-outs, tick gaps) are separate interfaces, so code cannot mix them up
// and tests can move each one on its own.
#pragma once

#include <atomic>
#include <chrono>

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
};

// The real clocks (process-wide, never destroyed).
const WallClock& SystemWallClock();
const SteadyClock& SystemSteadyClock();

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
  // Negative durations are ignored: a steady clock never goes back.
  void Advance(std::chrono::nanoseconds d) {
    if (d.count() > 0) ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

}  // namespace brantel::base
