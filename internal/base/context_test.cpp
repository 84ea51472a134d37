#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brantel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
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
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  auto [past, c2] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, AfterFuncRunsOnceAndStopReportsWhetherItRan) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs = 0;
  AfterFuncHandle h = AfterFunc(ctx, [&] { ++runs; });
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { runs += 100; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.Stop());
  // On an ended context the function runs at once.
  AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, ValuesAreInherited) {
  static const int key = 0;
  Context ctx = WithValue(Background(), &key, std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.ValueAs<int>(&key), nullptr);
  EXPECT_EQ(*child.ValueAs<int>(&key), 7);
  EXPECT_EQ(Background().Value(&key), nullptr);
}

TEST(Context, ContextErrorOrPrefersTheContextsEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(Is(ContextErrorOr(ctx, ErrClosed()), ErrClosed()));
  cancel();
  EXPECT_TRUE(Is(ContextErrorOr(ctx, ErrClosed()), ErrCanceled()));
}

}  // namespace
}  // namespace brantel::base
