/*
 * Checks that both fake clocks move only through Set or Advance, that the wall clock may step
 * backwards, and that the steady clock ignores a negative Advance.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include "internal/base/rfc3339.h"

namespace brantel::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FakesMoveOnlyWhenTold) {
  FakeWallClock wall;
  EXPECT_EQ(FormatRFC3339(wall.Now()), "2026-01-01T00:00:00Z");
  wall.Advance(1500ms);
  EXPECT_EQ(FormatRFC3339Nano(wall.Now()), "2026-01-01T00:00:01.5Z");
  wall.Advance(-1h);  // a wall-clock step backwards
  EXPECT_EQ(FormatRFC3339(wall.Now()), "2025-12-31T23:00:01Z");
  wall.Set(WallClock::TimePoint(0s));
  EXPECT_EQ(FormatRFC3339(wall.Now()), "1970-01-01T00:00:00Z");

  FakeSteadyClock steady;
  const auto t0 = steady.Now();
  steady.Advance(250ms);
  EXPECT_EQ(steady.Now() - t0, 250ms);
  // Advance returns early for any non-positive duration.
  steady.Advance(-1s);
  EXPECT_EQ(steady.Now() - t0, 250ms);
}

}  // namespace
}  // namespace brantel::base
