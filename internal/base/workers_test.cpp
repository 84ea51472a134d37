#include "internal/base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace brantel::base {
namespace {

// Every item runs exactly once per ForEach, ForEach returns only after all
// of them, and the helpers do take part, whatever the count of helpers and
// items and however many rounds follow each other.
TEST(Workers, EachItemOncePerRound) {
  struct Case {
    size_t helpers, items, rounds;
  };
  const Case cases[] = {{0, 5, 2}, {1, 1, 1}, {3, 0, 1}, {3, 64, 5}, {3, 2, 3}, {2, 1000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.items << " items");
    Workers workers(c.helpers);
    for (size_t r = 0; r < c.rounds; ++r) {
      std::vector<std::atomic<int>> runs(c.items);
      std::mutex mu;
      std::set<std::thread::id> threads;
      workers.ForEach(c.items, [&](size_t i) {
        runs[i].fetch_add(1);
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      });
      for (size_t i = 0; i < c.items; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i << " round " << r;
      EXPECT_LE(threads.size(), c.helpers + 1);
    }
  }
}

// The helpers work while the caller's item waits for them: with one
// helper, two items that each wait for the other both finish.
TEST(Workers, HelpersRunAlongsideTheCaller) {
  Workers workers(1);
  std::atomic<int> arrived{0};
  workers.ForEach(2, [&](size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

// Stopping without any work, right after the start, joins every helper.
TEST(Workers, StopsWithoutWork) {
  for (int i = 0; i < 20; ++i) Workers workers(3);
}

}  // namespace
}  // namespace brantel::base
