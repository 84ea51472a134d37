#include "internal/base/workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/testing_fork.h"

namespace brantel::base {
namespace {

// The process's pool: every item once per loop, with loops of any size
// one after another and from several threads at once; the helpers are
// started once and stay.
TEST(WorkerPool, EachItemOnceFromConcurrentCallers) {
  WorkerPool& pool = WorkerPool::Process();
  EXPECT_EQ(&pool, &WorkerPool::Process());
  constexpr int kCallers = 4;
  const size_t sizes[] = {0, 1, 2, 7, 64, 1000};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (size_t n : sizes) {
          std::vector<std::atomic<int>> runs(n);
          pool.ForEach(n, [&](size_t i) { runs[i].fetch_add(1); });
          for (size_t i = 0; i < n; ++i)
            if (runs[i].load() != 1) wrong.fetch_add(1);
        }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool.Helpers(), std::max(1u, std::thread::hardware_concurrency()) - 1);
}

// Started loops: one prepared while the one before is checked, each item
// once after Wait; a Run given up without Wait calls fn no more once it is
// gone, and the items nobody took are never run.
TEST(WorkerPool, StartedLoopsWaitedOrGivenUp) {
  WorkerPool& pool = WorkerPool::Process();
  for (size_t n : {0, 1, 3, 500}) {
    std::vector<std::atomic<int>> first(n), second(n);
    auto a = pool.Start(n, [&](size_t i) { first[i].fetch_add(1); });
    auto b = pool.Start(n, [&](size_t i) { second[i].fetch_add(1); });
    a.Wait();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(first[i].load(), 1) << n << " item " << i;
    b.Wait();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(second[i].load(), 1) << n << " item " << i;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> gone{false};
  {
    auto run = pool.Start(100000, [&](size_t) {
      EXPECT_FALSE(gone.load());
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  }
  gone = true;
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after);
  EXPECT_LT(after, 100000);
}

// The helpers take items while the caller's own item waits for them.
TEST(WorkerPool, HelpersRunAlongsideTheCaller) {
  if (WorkerPool::Process().Helpers() == 0) GTEST_SKIP() << "one core: no helpers";
  std::atomic<int> arrived{0};
  WorkerPool::Process().ForEach(2, [&](size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

// A child made by fork has none of its parent's helpers, and a loop there
// still runs every item.
TEST(WorkerPool, AForkedChildGetsAPoolOfItsOwn) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a fork";
  WorkerPool& parent = WorkerPool::Process();
  parent.ForEach(100, [](size_t) {});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WorkerPool& own = WorkerPool::Process();
    std::atomic<size_t> sum{0};
    own.ForEach(100, [&](size_t i) { sum.fetch_add(i + 1); });
    _exit(&own != &parent && sum.load() == 5050 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brantel::base
