/*
 * Exercises the cancellation tree through its public functions: cancellation that flows down but
 * not up, deadlines that an earlier parent deadline overrides, AfterFunc's single run and Stop
 * result, inherited values, and ContextErrorOr. Most tests root the tree in WithClock over a
 * FakeSteadyClock, so deadlines and waits pass only when the test calls Advance. Before moving
 * that clock, tests call AwaitTimers or AwaitTimerAt to be sure a waiting thread has registered
 * its timer, which keeps them free of sleeps and races.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brantel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's one-hour deadline is far off, so its end below can only come from the
  // canceled child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A child of an ended parent starts ended.
  auto [late, c] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsAndEarlierParentWins) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // The child asks for an hour but keeps the parent's 20 ms deadline, so both report the same time
  // point.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The five-second limit is only a bound: the inherited 20 ms deadline ends the child long before
  // it, so WaitFor returns true.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // A deadline already in the past leaves the child ended as soon as it is made.
  auto [past, c2] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, AfterFuncRunsOnceAndStopReportsWhetherItRan) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs = 0;
  AfterFuncHandle h = AfterFunc(ctx, [&] { ++runs; });
  // This second function is stopped before cancel, so its +100 must never show up in runs.
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { runs += 100; });
  EXPECT_TRUE(stopped.Stop());
  // The function is already unregistered, so the second Stop reports false.
  EXPECT_FALSE(stopped.Stop());
  cancel();
  // Cancel is idempotent: the repeated call does not run h's function again, so runs stays 1.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.Stop());
  // On an ended context the function runs at once.
  AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, ValuesAreInherited) {
  // The key is the address of this static, which keeps it unique for the test; the stored 0 plays
  // no part.
  static const int key = 0;
  Context ctx = WithValue(Background(), &key, std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.ValueAs<int>(&key), nullptr);
  EXPECT_EQ(*child.ValueAs<int>(&key), 7);
  // Lookup climbs only from a node to its ancestors, so the background context has nothing under
  // this key.
  EXPECT_EQ(Background().Value(&key), nullptr);
}

TEST(Context, ContextErrorOrPrefersTheContextsEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  // While the context is live, ContextErrorOr passes the I/O error through unchanged.
  EXPECT_TRUE(Is(ContextErrorOr(ctx, ErrClosed()), ErrClosed()));
  cancel();
  EXPECT_TRUE(Is(ContextErrorOr(ctx, ErrClosed()), ErrCanceled()));
}

TEST(Context, DeadlinesOnAFakeClockPassOnlyAsItMoves) {
  FakeSteadyClock clock;
  auto [root, cancel_root] = WithClock(Background(), clock);
  EXPECT_FALSE(root.OnSystemClock());
  EXPECT_EQ(&root.Steady(), &clock);
  auto [ctx, cancel] = WithTimeout(root, 5s);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // On a fake clock WithTimeout measures its 5 s from the fake clock's Now.
  EXPECT_EQ(ctx.Deadline(), clock.Now() + 5s);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  std::thread::id ran_on;
  AfterFuncHandle h = AfterFunc(child, [&] { ran_on = std::this_thread::get_id(); });
  // Stopping one nanosecond short of the deadline shows that nothing fires early.
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(Is(ContextErrorOr(ctx, ErrClosed()), ErrClosed()));
  clock.Advance(1ns);
  // The timer fired on the advancing thread, before Advance returned.
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(root.Done());
  // A deadline already passed on the fake clock ends the child at once.
  auto [past, c2] = WithDeadline(root, clock.Now());
  EXPECT_TRUE(past.Done());
}

TEST(Context, FakeClockFiresTimersInOrderAtTheirOwnTimes) {
  FakeSteadyClock clock;
  auto [root, cancel_root] = WithClock(Background(), clock);
  const auto t0 = clock.Now();
  std::vector<std::chrono::nanoseconds> fired;
  std::vector<std::pair<Context, CancelFunc>> held;
  // The timeouts are made out of order (3 s, 1 s, 2 s), so firing in deadline order cannot come
  // from creation order.
  for (auto d : {3s, 1s, 2s}) {
    held.push_back(WithTimeout(root, d));
    // The callback records the fake clock's reading as it fires, so one Advance of 10 s must pass
    // through each deadline for fired to read 1 s, 2 s, 3 s.
    AfterFunc(held.back().first, [&] { fired.push_back(clock.Now() - t0); });
  }
  // A canceled context's timer never fires and is not counted as waiting.
  auto [dropped, cancel_dropped] = WithTimeout(root, 1500ms);
  cancel_dropped();
  // Only the three live timeouts count; the canceled 1.5 s one would make four.
  EXPECT_TRUE(clock.AwaitTimers(3, 1s));
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s}));
  EXPECT_EQ(clock.Now() - t0, 10s);
  EXPECT_TRUE(Is(*dropped.Err(), ErrCanceled()));
}

TEST(Context, WaitsOnAFakeClockEndWhenItMovesOrTheContextEnds) {
  FakeSteadyClock clock;
  auto [ctx, cancel] = WithClock(Background(), clock);
  std::atomic<int> outcome = -1;
  std::thread waiter([&] { outcome = ctx.WaitFor(1h) ? 1 : 0; });
  // Advancing before the waiter registers its timer would leave it waiting on a clock that never
  // moves again, so the test waits for the timer first.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(1h);
  waiter.join();
  // 0 means the hour passed on the fake clock while the context stayed live, so WaitFor returned
  // false.
  EXPECT_EQ(outcome, 0);
  std::thread second([&] { outcome = ctx.WaitFor(1h) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitTimers(1));
  cancel();
  second.join();
  // 1 means cancel woke the second waiter with the context ended.
  EXPECT_EQ(outcome, 1);
}

TEST(Context, AwaitTimerAtTellsOneWaitFromTheOtherTimers) {
  FakeSteadyClock clock;
  auto [root, cancel] = WithClock(Background(), clock);
  const auto t0 = clock.Now();
  auto [longer, cancel_longer] = WithTimeout(root, 5s);  // a deadline running meanwhile
  // With a zero limit the check returns at once; before the pause starts, no timer waits at t0 +
  // 300ms.
  EXPECT_FALSE(clock.AwaitTimerAt(t0 + 300ms, 0ms));
  std::thread pause([&, root = root] { root.WaitFor(300ms); });
  const bool waiting = clock.AwaitTimerAt(t0 + 300ms);
  EXPECT_TRUE(waiting);
  // If the wait never registered, canceling the root releases the pause thread so join cannot
  // hang.
  if (!waiting) cancel();
  clock.Advance(300ms);
  pause.join();
  // The pause's timer went with its wait; the deadline still waits.
  EXPECT_FALSE(clock.AwaitTimerAt(t0 + 300ms, 0ms));
  EXPECT_TRUE(clock.AwaitTimerAt(t0 + 5s, 0ms));
  EXPECT_FALSE(longer.Done());
}

TEST(Context, AnotherClockTakesNoDeadlineButEndsWithItsParent) {
  FakeSteadyClock clock;
  auto [outer, cancel_outer] = WithTimeout(Background(), 1h);
  EXPECT_TRUE(outer.OnSystemClock());
  auto [fake, cancel_fake] = WithClock(outer, clock);
  // The fake-clock child drops the outer one-hour deadline, a time on the system clock.
  EXPECT_FALSE(fake.Deadline());
  // Back on the system clock: the deadline of the tree is its own again.
  auto [real, cancel_real] = WithClock(fake, SystemSteadyClock());
  EXPECT_TRUE(real.OnSystemClock());
  EXPECT_FALSE(real.Deadline());
  // Cancellation still crosses both clock changes.
  cancel_outer();
  EXPECT_TRUE(Is(*fake.Err(), ErrCanceled()));
  EXPECT_TRUE(real.Done());
}

}  // namespace
}  // namespace brantel::base
