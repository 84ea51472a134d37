#include "internal/base/clock.h"

namespace brantel::base {
namespace {

class RealWallClock final : public WallClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class RealSteadyClock final : public SteadyClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const WallClock& SystemWallClock() {
  static const RealWallClock* clock = new RealWallClock();
  return *clock;
}

const SteadyClock& SystemSteadyClock() {
  static const RealSteadyClock* clock = new RealSteadyClock();
  return *clock;
}

}  // namespace brantel::base
