#include "internal/base/task_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/testing_fork.h"

namespace brantel::base {
namespace {

// A gate tasks wait at until it opens.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void WaitUntilRunning(const TaskGroup& group, size_t n) {
  while (group.Running() != n) std::this_thread::yield();
}

// Every task runs, tasks started from tasks too; Wait returns only once
// each has returned, what it held is gone and on_idle has run, with no
// thread left, whether the threads are joined or detached; the destructor
// waits the same way.
TEST(TaskGroup, WaitReturnsAfterEveryTaskAndWhatItHeld) {
  constexpr int kTasks = 16;
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "joined");
    std::atomic<int> ran{0}, idle{0}, released{0};
    Gate gate;
    TaskGroup group(TaskGroup::Options{.what = "task",
                                       .limit = 0,
                                       .on_idle =
                                           [&] {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                             idle.fetch_add(1);
                                           },
                                       .detached = detached});
    for (int i = 0; i < kTasks; ++i) {
      auto held = std::shared_ptr<int>(new int(i), [&](int* p) {
        delete p;
        released.fetch_add(1);
      });
      ASSERT_TRUE(group.Start([&, held] {
        gate.Pass();
        // A child task, started after the parent Wait may already wait for.
        ASSERT_TRUE(group.Start([&] { ran.fetch_add(1); }));
        ran.fetch_add(1);
      }));
    }
    auto waited = std::async(std::launch::async, [&] { group.Wait(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(ran.load(), 0);
    gate.Open();
    waited.get();
    EXPECT_EQ(ran.load(), 2 * kTasks);
    EXPECT_EQ(released.load(), kTasks);
    EXPECT_GE(idle.load(), 1);
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_EQ(group.Threads(), 0u);

    std::atomic<bool> done{false};
    {
      TaskGroup scoped(TaskGroup::Options{.what = "task", .limit = 0, .on_idle = {}, .detached = detached});
      ASSERT_TRUE(scoped.Start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = true;
      }));
    }
    EXPECT_TRUE(done.load());
  }
}

// on_idle comes when the last running task ends, not before, and once
// what that task held is gone.
TEST(TaskGroup, IdleWhenTheLastTaskEnds) {
  std::atomic<int> idle{0};
  std::atomic<bool> released{false}, released_at_idle{false};
  Gate last;
  TaskGroup group(TaskGroup::Options{.what = "task", .limit = 0, .on_idle = [&] {
                                       idle.fetch_add(1);
                                       released_at_idle = released.load();
                                     }});
  Defer opened([&] { last.Open(); });
  auto held = std::shared_ptr<int>(new int(0), [&](int* p) {
    delete p;
    released = true;
  });
  ASSERT_TRUE(group.Start([&last, held] { last.Pass(); }));
  held.reset();
  ASSERT_TRUE(group.Start([] {}));
  WaitUntilRunning(group, 1);
  EXPECT_EQ(idle.load(), 0);
  last.Open();
  group.Wait();
  EXPECT_EQ(idle.load(), 1);
  EXPECT_TRUE(released_at_idle.load());
}

// Starts from several threads at once never have more than the limit
// running; the refused ones say so and start nothing, and a slot freed by
// an ended task is taken again.
TEST(TaskGroup, LimitHoldsUnderConcurrentStarts) {
  constexpr size_t kLimit = 3;
  constexpr int kStarters = 8, kEach = 50;
  TaskGroup group(TaskGroup::Options{.what = "task", .limit = kLimit, .on_idle = {}});
  std::atomic<int> inside{0}, most{0}, ran{0}, started{0}, refused{0}, wrong{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s)
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto st = group.Start([&] {
          const int now = inside.fetch_add(1) + 1;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          inside.fetch_sub(1);
          ran.fetch_add(1);
        });
        if (st) {
          started.fetch_add(1);
        } else if (Is(st.error(), ErrTaskLimit())) {
          refused.fetch_add(1);
        } else {
          wrong.fetch_add(1);
        }
      }
    });
  for (auto& t : starters) t.join();
  group.Wait();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(started.load() + refused.load(), kStarters * kEach);
  EXPECT_EQ(ran.load(), started.load());
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_GT(refused.load(), 0);

  Gate gate;
  Defer opened([&] { gate.Open(); });
  for (size_t i = 0; i < kLimit; ++i) ASSERT_TRUE(group.Start([&] { gate.Pass(); }));
  auto over = group.Start([] { ADD_FAILURE() << "ran over the limit"; });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "task limit reached");
  gate.Open();
  WaitUntilRunning(group, 0);
  EXPECT_TRUE(group.Start([] {}));
  group.Wait();
}

// A thread that cannot be made (no processes left to the user) is reported
// with the group's name for its tasks, counts for nothing, and the group
// starts tasks again once threads can be made.
TEST(TaskGroup, FailedStartIsReportedAndTheGroupStaysUsable) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a fork";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process limit binds neither root nor capabilities: a child of
    // root's drops to nobody first.
    if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(10);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(11);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(12);
    TaskGroup group(TaskGroup::Options{.what = "probe task", .limit = 1, .on_idle = {}});
    std::atomic<int> ran{0};
    auto refused = group.Start([&] { ran.fetch_add(1); });
    if (refused) _exit(13);
    if (refused.error().Text() != "start probe task: resource temporarily unavailable") _exit(14);
    if (ErrnoOf(refused.error()) != EAGAIN) _exit(15);
    if (group.Running() != 0 || group.Threads() != 0) _exit(16);
    limit.rlim_cur = hard;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(17);
    // The failed start took no slot of the limit of one.
    if (!group.Start([&] { ran.fetch_add(1); })) _exit(18);
    group.Wait();
    _exit(ran.load() == 1 ? 0 : 19);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A long-lived group holds its running threads and at most one ended one:
// the ended threads are joined, not kept.
TEST(TaskGroup, EndedThreadsAreReaped) {
  TaskGroup group;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.Start([&group, i] {
      // Every tenth task starts one of its own, reaped the same way.
      if (i % 10 == 0) {
        ASSERT_TRUE(group.Start([] {}));
      }
    }));
    WaitUntilRunning(group, 0);
    // Joins may take a moment; a thread kept for good never goes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (group.Threads() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(group.Threads(), 1u) << "after task " << i;
  }
  group.Wait();
  EXPECT_EQ(group.Threads(), 0u);
}

}  // namespace
}  // namespace brantel::base
