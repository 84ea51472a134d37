/*
 * Checks that release runs exactly once whether the wrapper is dropped, closed once or closed from
 * four threads, that the wrapped socket ends up closed, and that ending the request's context
 * closes and releases it in the background.
 */
#include "internal/admincore/released_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/netio/socket.h"

namespace brantel::admincore {
namespace {

TEST(ReleasedConn, ReleasesOnceWhetherClosedConcurrentlyOrDropped) {
  struct Case {
    const char* name;
    int closers;  // 0: dropped without Close
  };
  for (const Case& tc : {Case{"dropped", 0}, Case{"closed once", 1}, Case{"closed from four threads", 4}}) {
    auto pair = netio::SocketPair();
    ASSERT_TRUE(pair) << pair.error().Text();
    std::atomic<int> released{0};
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      // The wrapper leaves scope at the closing brace, so in the "dropped" case only its
      // destructor closes it.
      auto conn = releaseOnDone(ctx, pair->first, [&] { ++released; });
      std::vector<std::thread> threads;
      for (int i = 0; i < tc.closers; ++i) threads.emplace_back([&] { (void)conn->Close(); });
      for (auto& t : threads) t.join();
    }
    EXPECT_EQ(released.load(), 1) << tc.name;
    // The wrapped connection is closed: the peer reads its end.
    std::vector<uint8_t> buf(1);
    EXPECT_FALSE(pair->second->Read(buf)) << tc.name;
    cancel();  // a late end of the request changes nothing
    EXPECT_EQ(released.load(), 1) << tc.name;
  }
}

TEST(ReleasedConn, AnEndedRequestClosesAndReleases) {
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  std::atomic<int> released{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto conn = releaseOnDone(ctx, pair->first, [&] { ++released; });
  cancel();
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(conn->Read(buf));  // woken by the close in the background
  // Release runs after the background close, so this polls for up to 500 × 10 ms, which is 5 s.
  for (int i = 0; i < 500 && released.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released.load(), 1);
  (void)conn->Close();
  // The later Close finds the done flag already set, so release is not run a second time.
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace brantel::admincore
