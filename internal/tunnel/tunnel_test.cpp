// The forward protocol and the bridge: over socket pairs for the protocol
// and the half-closes, and with counting in-memory ends for the byte budget.
#include "internal/tunnel/tunnel.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/tunnel/internal.h"

namespace brantel::tunnel {
namespace {

using namespace std::chrono_literals;

// Views the string's bytes without copying.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until the end of stream.
std::string readAll(netio::Conn& c) {
  // Stops at any read failure, not only EOF, and returns what arrived before it.
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

struct Pair {
  // `near` goes to the code under test; `far` is the test's own end.
  std::shared_ptr<netio::SocketConn> near, far;
};
Pair socketPair() {
  auto p = netio::SocketPair();
  EXPECT_TRUE(p) << p.error().Text();
  return {p->first, p->second};
}

// One end of a forward that produces `produce` bytes in reads of at most
// `chunk`, then either ends its stream or (with `hold`) blocks until its
// deadline; writes are counted, not kept.
class CountingEnd final : public netio::Conn, public netio::CloseWriter {
 public:
  CountingEnd(int64_t produce, size_t chunk, bool hold = false) : left_(produce), chunk_(chunk), hold_(hold) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ > 0) {
      // n is the smallest of the bytes left, the chunk and the buffer. For example, 4096 bytes at
      // chunk 1000 give reads of 1000, 1000, 1000, 1000 and 96.
      const size_t n = std::min<int64_t>({left_, static_cast<int64_t>(chunk_), static_cast<int64_t>(buf.size())});
      left_ -= static_cast<int64_t>(n);
      return n;
    }
    // Without hold, the end reports EOF once its bytes are used up. With hold, it waits until a
    // deadline is set and has passed, which is how a bridge cut reaches it. It then fails with
    // ErrTimeout.
    if (!hold_) return base::Fail(base::ErrEOF());
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return deadline_ != netio::TimePoint{} && netio::Clock::now() >= deadline_; });
    return base::Fail(base::ErrTimeout());
  }
  // Writes are only counted. written_ and write_closed_ are atomic because the bridge's threads
  // set them while others may read them.
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    written_ += static_cast<int64_t>(buf.size());
    return buf.size();
  }
  Status Close() override { return base::Ok(); }
  Status CloseWrite() override {
    write_closed_ = true;
    return base::Ok();
  }
  Status SetReadDeadline(netio::TimePoint t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
    return base::Ok();
  }
  Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"mem", "a"}; }
  netio::Addr RemoteAddr() const override { return {"mem", "b"}; }

  int64_t written() const { return written_; }
  bool writeClosed() const { return write_closed_; }

 private:
  int64_t left_;
  size_t chunk_;
  bool hold_;
  std::atomic<int64_t> written_{0};
  std::atomic<bool> write_closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  netio::TimePoint deadline_{};
};

// 2^30 − 4096 bytes up and 4096 down add up to exactly the limit. The last reservation passes
// because the check fails only when size exceeds what is left. Both ends then report EOF, so each
// direction half-closes the other's end.
TEST(ForwardBudget, ExactlyOneGibibyteInTotalPassesInBothDirections) {
  auto local = std::make_shared<CountingEnd>(kSessionByteLimit - 4096, 32768);
  auto secure = std::make_shared<CountingEnd>(4096, 1000);
  Outcome out = bridge(base::Background(), local, secure);
  ASSERT_TRUE(out.Result) << out.Result.error().Text();
  EXPECT_EQ(out.Sent, kSessionByteLimit - 4096);
  EXPECT_EQ(out.Received, 4096);
  EXPECT_EQ(secure->written(), out.Sent);
  EXPECT_EQ(local->written(), out.Received);
  EXPECT_TRUE(local->writeClosed());
  EXPECT_TRUE(secure->writeClosed());
}

TEST(ForwardBudget, OneByteMoreInEitherDirectionFailsAndTheCrossingChunkIsNotWritten) {
  struct Case {
    const char* name;
    int64_t up, down;
  };
  for (const Case& c : {Case{"toward the Agent", kSessionByteLimit + 1, 0},
                        Case{"from the Agent", 0, kSessionByteLimit + 1},
                        Case{"both", kSessionByteLimit / 2, kSessionByteLimit / 2 + 1}}) {
    SCOPED_TRACE(c.name);
    // Reads of 32768 bytes: the last one of a direction is 1 byte, the one
    // that crosses the limit a whole chunk that stays unwritten.
    auto local = std::make_shared<CountingEnd>(c.up, 32768, true);
    // hold keeps a direction that used up its bytes waiting for the cut instead of ending. The
    // bridge therefore ends only because the byte-limit failure cancels it.
    auto secure = std::make_shared<CountingEnd>(c.down, 32768, true);
    Outcome out = bridge(base::Background(), local, secure);
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Text(), "TCP forward exceeded session byte limit");
    EXPECT_TRUE(base::Is(out.Result.error(), ErrByteLimit()));
    EXPECT_EQ(secure->written(), out.Sent);
    EXPECT_EQ(local->written(), out.Received);
    EXPECT_LE(out.Sent + out.Received, kSessionByteLimit);
    // Each direction can have one refused chunk of at most 32768 bytes left unwritten, so the
    // total falls at most 2 × 32768 short of the limit.
    EXPECT_GT(out.Sent + out.Received, kSessionByteLimit - 2 * 32768);
  }
}

TEST(ForwardBudget, AChunkThatDoesNotFitIsRefusedWhole) {
  // The budget starts 10 bytes short of the limit. 11 bytes are refused whole, with nothing
  // written and the budget unchanged. 10 bytes then fit exactly and bring it to the limit.
  std::atomic<int64_t> budget{kSessionByteLimit - 10};
  CountingEnd sink(0, 1);
  countWriter w(sink, budget);
  std::vector<uint8_t> eleven(11), ten(10);
  auto refused = w.Write(eleven);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrByteLimit()));
  EXPECT_EQ(sink.written(), 0);
  EXPECT_EQ(budget.load(), kSessionByteLimit - 10);
  auto fits = w.Write(ten);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 10u);
  EXPECT_EQ(w.Written(), 10);
  EXPECT_EQ(budget.load(), kSessionByteLimit);
}

// The Agent's end of a forward on `stream`: it reads the request, answers
// `resp`, and then (when it accepted) runs `serve`.
struct FakeAgent {
  // The thread reads the request, then writes `resp`. It runs `serve` whenever one is given,
  // whatever `resp` says. `request` is filled by the thread and is read only after a join. The
  // jthread joins on destruction.
  FakeAgent(std::shared_ptr<netio::Conn> stream, Response resp, std::function<void(netio::Conn&)> serve = nullptr) {
    thread = std::jthread([this, stream, resp, serve] {
      if (!protocol::Read(*stream, request)) return;
      if (!protocol::Write(*stream, resp)) return;
      if (serve) serve(*stream);
    });
  }
  Request request;
  std::jthread thread;
};

// A 32-byte ID, inside the 1 to 128 bytes allowed.
const std::string kID = "0123456789abcdef0123456789abcdef";

TEST(ForwardProtocol, HalfCloseGoesThroughInBothDirections) {
  // The local application closes its sending side first; the Agent still
  // answers after that and then ends.
  {
    Pair app = socketPair(), agent = socketPair();
    FakeAgent fake(agent.far, Response{1, true, ""}, [](netio::Conn& s) {
      std::string got = readAll(s);
      ASSERT_TRUE(base::WriteFull(s, bytes("got " + got)));
      (void)netio::FacetOf<netio::CloseWriter>(s)->CloseWrite();
    });
    std::jthread user([&] {
      ASSERT_TRUE(base::WriteFull(*app.far, bytes("ping")));
      ASSERT_TRUE(app.far->CloseWrite());
      EXPECT_EQ(readAll(*app.far), "got ping");
    });
    // Sent is "ping" (4 bytes) and Received is "got ping" (8 bytes). The app's CloseWrite reaches
    // the Agent as end of stream through the up direction's half-close.
    Outcome out = Client(base::Background(), app.near, agent.near, kID, "127.0.0.1:22");
    user.join();
    ASSERT_TRUE(out.Result) << out.Result.error().Text();
    EXPECT_EQ(out.Sent, 4);
    EXPECT_EQ(out.Received, 8);
    fake.thread.join();
    EXPECT_EQ(fake.request, (Request{1, kID, "127.0.0.1:22"}));
  }
  // The Agent ends first; the application's bytes still reach it.
  {
    Pair app = socketPair(), agent = socketPair();
    FakeAgent fake(agent.far, Response{1, true, ""}, [](netio::Conn& s) {
      ASSERT_TRUE(base::WriteFull(s, bytes("banner")));
      (void)netio::FacetOf<netio::CloseWriter>(s)->CloseWrite();
      EXPECT_EQ(readAll(s), "late words");
    });
    std::jthread user([&] {
      EXPECT_EQ(readAll(*app.far), "banner");
      ASSERT_TRUE(base::WriteFull(*app.far, bytes("late words")));
      ASSERT_TRUE(app.far->CloseWrite());
    });
    // Sent is "late words" (10 bytes) and Received is "banner" (6 bytes). The bracketed IPv6 form
    // is canonical and passes.
    Outcome out = Client(base::Background(), app.near, agent.near, kID, "[::1]:8080");
    user.join();
    ASSERT_TRUE(out.Result) << out.Result.error().Text();
    EXPECT_EQ(out.Sent, 10);
    EXPECT_EQ(out.Received, 6);
  }
}

TEST(ForwardProtocol, RefusalsAndBadRequests) {
  struct Case {
    const char* name;
    Response resp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused with a code", {1, false, "target-not-authorized"}, "TCP forward rejected: target-not-authorized"},
      {"refused without a code", {1, false, ""}, "TCP forward rejected: "},
      {"accepted in version 2", {2, true, "odd"}, "TCP forward rejected: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair app = socketPair(), agent = socketPair();
    FakeAgent fake(agent.far, c.resp);
    Outcome out = Client(base::Background(), app.near, agent.near, kID, "127.0.0.1:22");
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Text(), c.want);
  }

  // The targets have port 0, a host name, leading zeros, unbracketed IPv6 and a zero-padded port.
  // Each fails validateRequest before any write.
  for (const std::string target : {"127.0.0.1:0", "localhost:22", "127.000.0.1:22", "::1:22", "[::1]:022"}) {
    SCOPED_TRACE(target);
    Pair app = socketPair(), agent = socketPair();
    Outcome out = Client(base::Background(), app.near, agent.near, kID, target);
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Text(), "TCP forward requires an exact canonical IP:port target");
    // Nothing reached the Agent.
    ASSERT_TRUE(agent.near->Close());
    EXPECT_EQ(readAll(*agent.far), "");
  }
  EXPECT_FALSE(validateRequest(Request{1, "", "127.0.0.1:22"}));
  EXPECT_FALSE(validateRequest(Request{1, std::string(129, 'a'), "127.0.0.1:22"}));
  EXPECT_TRUE(validateRequest(Request{1, std::string(128, 'a'), "127.0.0.1:22"}));
  EXPECT_FALSE(validateRequest(Request{2, kID, "127.0.0.1:22"}));
}

// The fake closes after reading the request, so reading the response hits EOF. Client returns that
// error as it is, not as a refusal.
TEST(ForwardProtocol, AnAgentThatEndsBeforeAnsweringGivesTheFramingError) {
  Pair app = socketPair(), agent = socketPair();
  std::jthread fake([&] {
    Request req;
    (void)protocol::Read(*agent.far, req);
    (void)agent.far->Close();
  });
  Outcome out = Client(base::Background(), app.near, agent.near, kID, "127.0.0.1:22");
  ASSERT_FALSE(out.Result);
  EXPECT_TRUE(base::Is(out.Result.error(), base::ErrEOF())) << out.Result.error().Text();
}

// In the first block, cancelling while Client waits for the answer gives ErrCanceled. In the
// second block, cancelling a running bridge cuts both directions through their deadlines. The
// resulting ErrTimeout is not a normal end, so it is returned.
TEST(ForwardProtocol, TheContextEndCutsASilentAgentAndARunningBridge) {
  // A silent Agent: the cancellation ends the wait for its answer.
  {
    Pair app = socketPair(), agent = socketPair();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread later([&, cancel = cancel] {
      Request req;
      (void)protocol::Read(*agent.far, req);
      cancel();
    });
    Outcome out = Client(ctx, app.near, agent.near, kID, "127.0.0.1:22");
    ASSERT_FALSE(out.Result);
    EXPECT_TRUE(base::Is(out.Result.error(), base::ErrCanceled())) << out.Result.error().Text();
  }
  // A bridge with both sides idle: cut through the deadlines, which is not
  // a normal end.
  {
    Pair app = socketPair(), agent = socketPair();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    FakeAgent fake(agent.far, Response{1, true, ""}, [](netio::Conn& s) {
      ASSERT_TRUE(base::WriteFull(s, bytes("hello")));
      (void)readAll(s);
    });
    // Cut once the bridge carries bytes.
    std::jthread user([&, cancel = cancel] {
      uint8_t hello[5];
      EXPECT_TRUE(base::ReadFull(*app.far, hello));
      cancel();
      (void)readAll(*app.far);
    });
    // Client closes neither connection. Closing the near ends afterwards lets the fake's and the
    // user's readAll see end of stream, so their jthreads can be joined when the block ends.
    Outcome out = Client(ctx, app.near, agent.near, kID, "127.0.0.1:22");
    ASSERT_FALSE(out.Result);
    EXPECT_TRUE(base::Is(out.Result.error(), base::ErrTimeout())) << out.Result.error().Text();
    (void)app.near->Close();
    (void)agent.near->Close();
  }
}

// Timeout and deadline errors are not normal ends, so a cut bridge reports a failure. A wrapped
// ErrClosed still counts as normal.
TEST(ForwardProtocol, NormalEnds) {
  EXPECT_TRUE(isClosed(base::ErrEOF()));
  EXPECT_TRUE(isClosed(base::Wrap("read", base::ErrClosed())));
  EXPECT_TRUE(isClosed(base::ErrCanceled()));
  EXPECT_FALSE(isClosed(base::ErrTimeout()));
  EXPECT_FALSE(isClosed(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(isClosed(ErrByteLimit()));
}

}  // namespace
}  // namespace brantel::tunnel
