#include "internal/netio/deadline_scope.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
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

// Runs `body` on a thread of its own. A body still running after a minute
// is deadlocked: that is reported and the test program stops, since its
// thread can neither be joined nor left behind.
void EndsWithoutDeadlock(const std::function<void()>& body) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread t([&] {
    body();
    ended.set_value();
  });
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlocked";
    std::abort();
  }
  t.join();
}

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

// Once armed, ends the context when a read deadline is next set on it, from
// inside that call.
class EndsContextWhenSet final : public Conn {
 public:
  explicit EndsContextWhenSet(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return inner.Read(b); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return inner.Write(b); }
  Status Close() override { return base::Ok(); }
  Status SetReadDeadline(TimePoint t) override {
    if (t != TimePoint{} && armed_.exchange(false)) cancel_();
    return inner.SetReadDeadline(t);
  }
  Status SetWriteDeadline(TimePoint t) override { return inner.SetWriteDeadline(t); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  void Arm() { armed_ = true; }

  DeadlineConn inner;

 private:
  const base::CancelFunc cancel_;
  std::atomic<bool> armed_{false};
};

TEST(DeadlineScope, AContextEndedFromInsideTheConnectionIsNotLost) {
  // The outer scope's context ends while the inner scope sets its read
  // deadline: the outer's pull-in runs inside that call, on the same thread.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EndsWithoutDeadlock([&, ctx = ctx, cancel = cancel] {
    EndsContextWhenSet conn(cancel);
    DeadlineScope outer(ctx, conn, 10s);
    conn.Arm();
    {
      DeadlineScope inner(base::Background(), conn, 5s, DeadlineScope::Direction::Read);
      // The 5 s being set when the context ended must not win.
      EXPECT_TRUE(conn.inner.Past());
    }
    EXPECT_TRUE(conn.inner.Past());
  });
}

// Takes `lock` to set a deadline, the first time only once `go` is counted
// down (having counted `entered` down itself).
class LockingConn final : public Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF()); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  Status Close() override { return base::Ok(); }
  Status SetReadDeadline(TimePoint) override { return take(); }
  Status SetWriteDeadline(TimePoint) override { return take(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

  std::mutex lock;
  std::latch entered{1}, go{1};

 private:
  Status take() {
    if (!first_.test_and_set()) {
      entered.count_down();
      go.wait();
    }
    std::lock_guard lk(lock);
    return base::Ok();
  }
  std::atomic_flag first_;
};

TEST(DeadlineScope, AContextMayEndUnderTheLockOfAnotherConnection) {
  // One thread enters a scope on `a`, whose deadline needs a.lock; another
  // holds a.lock while it ends the context of a scope on `b`. Neither may
  // wait for the other: scopes of different connections share no lock, and
  // no scope lock is held while a connection is called.
  EndsWithoutDeadlock([] {
    LockingConn a;
    DeadlineConn b;
    auto [ctx_b, cancel_b] = base::WithCancel(base::Background());
    DeadlineScope on_b(ctx_b, b, 10s);
    std::thread other([&, cancel_b = cancel_b] {
      a.entered.wait();
      std::lock_guard lk(a.lock);
      a.go.count_down();
      cancel_b();
    });
    { DeadlineScope on_a(base::Background(), a, 10s); }
    other.join();
    EXPECT_TRUE(b.Past());
  });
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

// On virtual time, neither the context's deadline nor the step limit may
// reach the socket (its times are not the socket's): each ends the step
// when it passes on the fake clock, as a real one would.
TEST(DeadlineScope, VirtualTimeEndsStepsWithoutRealDeadlines) {
  struct Case {
    const char* name;
    std::chrono::seconds context_timeout, step;
    bool context_error;  // the context's deadline passes first
  };
  for (const Case& c : {Case{"step limit first", 60s, 5s, false}, Case{"context deadline first", 5s, 60s, true}}) {
    base::FakeSteadyClock clock;
    auto [root, cancel_root] = base::WithClock(base::Background(), clock);
    auto [ctx, cancel] = base::WithTimeout(root, c.context_timeout);
    {
      DeadlineConn recorder;
      DeadlineScope scope(ctx, recorder, c.step);
      EXPECT_EQ(recorder.Read(), TimePoint{}) << c.name;
      EXPECT_EQ(recorder.Write(), TimePoint{}) << c.name;
    }
    auto pair = SocketPair();
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    auto& [a, b] = *pair;
    DeadlineScope scope(ctx, *a, c.step);
    std::promise<Result<size_t>> read;
    std::thread reader([&, a = a] {
      uint8_t buf[1];
      read.set_value(a->Read(buf));
    });
    auto got = read.get_future();
    clock.Advance(5s - 1ns);
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << c.name;
    clock.Advance(1ns);
    Result<size_t> r = got.get();
    reader.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    const Error reported = scope.Report(r.error());
    if (c.context_error)
      EXPECT_TRUE(base::Is(reported, base::ErrDeadlineExceeded())) << c.name << ": " << reported.Text();
    else
      EXPECT_TRUE(base::Is(reported, base::ErrTimeout())) << c.name << ": " << reported.Text();
  }
}

}  // namespace
}  // namespace brantel::netio
