#include "internal/netio/deadline_scope.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/netio/socket.h"

namespace brantel::netio {
namespace {

using namespace std::chrono_literals;

// Remembers the deadlines set on it.
class DeadlineConn final : public Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF()); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  Status Close() override { return base::Ok(); }
  Status SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu);
    read = t;
    return base::Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu);
    write = t;
    return base::Ok();
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

  TimePoint Read() {
    std::lock_guard lk(mu);
    return read;
  }
  TimePoint Write() {
    std::lock_guard lk(mu);
    return write;
  }
  bool Past() { return Read() != TimePoint{} && Read() < Clock::now() && Write() != TimePoint{} && Write() < Clock::now(); }

 private:
  std::mutex mu;
  TimePoint read{}, write{};
};

TEST(DeadlineScope, NestingNarrowsAndRestores) {
  DeadlineConn conn;
  const auto before = Clock::now();
  {
    DeadlineScope outer(base::Background(), conn, 10s);
    const TimePoint outer_at = conn.Read();
    EXPECT_GE(outer_at, before + 10s);
    EXPECT_EQ(conn.Write(), outer_at);
    {
      DeadlineScope inner(base::Background(), conn, 1s);
      EXPECT_LT(conn.Read(), outer_at);
      EXPECT_GE(conn.Read(), before + 1s);
    }
    EXPECT_EQ(conn.Read(), outer_at);
    EXPECT_EQ(conn.Write(), outer_at);
    {
      // A longer step and a later context deadline never widen it.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
      DeadlineScope wider(ctx, conn, 60s);
      EXPECT_EQ(conn.Read(), outer_at);
      cancel();
    }
    EXPECT_EQ(conn.Read(), outer_at);
  }
  EXPECT_EQ(conn.Read(), TimePoint{});
  EXPECT_EQ(conn.Write(), TimePoint{});
}

TEST(DeadlineScope, TheEarlierOfContextDeadlineAndStep) {
  DeadlineConn conn;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  {
    DeadlineScope step(ctx, conn, 5s);
    EXPECT_LT(conn.Read(), *ctx.Deadline());
  }
  {
    DeadlineScope step(ctx, conn, 60s);
    EXPECT_EQ(conn.Read(), *ctx.Deadline());
  }
  {
    DeadlineScope no_step(ctx, conn);
    EXPECT_EQ(conn.Read(), *ctx.Deadline());
  }
  {
    DeadlineScope unbounded(base::Background(), conn);
    EXPECT_EQ(conn.Read(), TimePoint{});
  }
  cancel();
}

TEST(DeadlineScope, ContextEndPullsInAtOnce) {
  DeadlineConn conn;
  auto [outer_ctx, cancel_outer] = base::WithCancel(base::Background());
  DeadlineScope outer(outer_ctx, conn, 10s);
  const TimePoint outer_at = conn.Read();
  {
    auto [inner_ctx, cancel_inner] = base::WithCancel(base::Background());
    DeadlineScope inner(inner_ctx, conn, 5s);
    cancel_inner();
    EXPECT_TRUE(conn.Past());
    EXPECT_TRUE(base::Is(inner.Report(base::ErrTimeout()), base::ErrCanceled()));
  }
  // The inner context's end was its own: the outer deadline is back.
  EXPECT_EQ(conn.Read(), outer_at);
  {
    DeadlineScope inner(base::Background(), conn, 5s);
    cancel_outer();
    EXPECT_TRUE(conn.Past());
    EXPECT_TRUE(base::Is(inner.Report(base::ErrTimeout()), base::ErrTimeout()));
  }
  // Leaving the inner scope keeps the outer one's end.
  EXPECT_TRUE(conn.Past());
  {
    // A scope entered under an ended context is due at once.
    DeadlineScope late(outer_ctx, conn, 5s);
    EXPECT_TRUE(conn.Past());
  }
  EXPECT_TRUE(conn.Past());
}

TEST(DeadlineScope, OneDirectionLeavesTheOtherAlone) {
  DeadlineConn conn;
  DeadlineScope both(base::Background(), conn, 10s);
  const TimePoint both_at = conn.Write();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    DeadlineScope read(ctx, conn, 1s, DeadlineScope::Direction::Read);
    EXPECT_LT(conn.Read(), both_at);
    EXPECT_EQ(conn.Write(), both_at);
    cancel();
    EXPECT_LT(conn.Read(), Clock::now());
    EXPECT_EQ(conn.Write(), both_at);
  }
  EXPECT_EQ(conn.Read(), both_at);
  EXPECT_EQ(conn.Write(), both_at);
}

TEST(DeadlineScope, ABlockedReadEndsWithTheContext) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  auto& [a, b] = *pair;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  DeadlineScope scope(ctx, *a, 60s);
  ASSERT_TRUE(scope.Applied().has_value());
  std::thread canceler([&] {
    // The read below may start before or after the cancel: either way it
    // must end at once.
    cancel();
  });
  uint8_t buf[1];
  auto got = a->Read(buf);
  canceler.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(scope.Report(got.error()), base::ErrCanceled())) << got.error().Text();
}

}  // namespace
}  // namespace brantel::netio
