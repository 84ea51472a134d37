// Several writers at once: processes and threads share one unbroken chain.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/audit/testutil.h"

namespace brantel::audit {
namespace {

using namespace testing_support;

// Gives each event a request ID of the form "w<writer>-<index>", so writer 2's fourth event gets
// "w2-3", which ExpectOneChain parses back to check the order.
Event Tagged(int writer, int i) {
  Event e = SampleEvent();
  e.RequestID = "w" + std::to_string(writer) + "-" + std::to_string(i);
  return e;
}

// Every writer's events are on disk once, in its own order, and the chain
// numbers them 1..n without a gap.
void ExpectOneChain(const Writer& w, int writers, int per_writer) {
  auto all = LoggerTesting::Walk(w);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), static_cast<std::size_t>(writers * per_writer));
  // next[w] is the index writer w must show next: writers may interleave freely, but "w1-1" before
  // "w1-0" fails.
  std::vector<int> next(writers, 0);
  for (std::size_t i = 0; i < all->size(); i++) {
    const entry& e = (*all)[i];
    // Sequence numbers run 1..n across the segments and the live log; with 4 writers of 15 events
    // each, the last one is 60.
    EXPECT_EQ(e.Sequence, i + 1);
    int writer = -1, n = -1;
    ASSERT_EQ(std::sscanf(e.RequestID.c_str(), "w%d-%d", &writer, &n), 2) << e.RequestID;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, writers);
    EXPECT_EQ(n, next[writer]) << e.RequestID;
    next[writer] = n + 1;
  }
}

TEST(Concurrency, ProcessesAppendToOneChainWhileRotating) {
  TempDir dir;
  MemoryStore store;
  store.Set(kRef, FixedSeed());
  const std::string log = dir / "audit.jsonl";
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  // A small segment limit so that the writers also rotate while they race.
  constexpr uint64_t kLimit = 4000;
  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; p++) {
    // Each child opens its own Writer and so its own Logger, which means only the shared lock file
    // keeps the processes from interleaving their appends.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto w = OpenWriterWithStore(log, &store, kRef);
      // _exit skips the forked copy of the parent's atexit handlers and buffers; codes 2 (open
      // failed) and 3 (Record failed) reach the parent through WEXITSTATUS.
      if (!w) _exit(2);
      LoggerTesting::SetSegmentLimit(*w, kLimit);
      for (int i = 0; i < kEach; i++) {
        auto st = w->Record(Tagged(p, i));
        if (!st) {
          std::fprintf(stderr, "writer %d: %s\n", p, st.error().Text().c_str());
          _exit(3);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto w = OpenWriterWithStore(log, &store, kRef);
  ASSERT_TRUE(w);
  // A first segment shows that at least one rotation ran during the race.
  EXPECT_TRUE(Exists(archivePath(log, 1)));
  ExpectOneChain(*w, kWriters, kEach);
}

TEST(Concurrency, ThreadsWithSharedAndSeparateWriters) {
  TempDir dir;
  MemoryStore store;
  store.Set(kRef, FixedSeed());
  const std::string log = dir / "audit.jsonl";
  auto shared = OpenWriterWithStore(log, &store, kRef);
  ASSERT_TRUE(shared);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Even threads share one Writer; odd ones open their own.
      Writer w = t % 2 == 0 ? *shared : *OpenWriterWithStore(log, &store, kRef);
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(w.Record(Tagged(t, i)));
    });
  }
  for (auto& th : threads) th.join();
  ExpectOneChain(*shared, kThreads, kEach);
}

}  // namespace
}  // namespace brantel::audit
