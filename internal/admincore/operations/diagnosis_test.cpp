// The diagnosis loop against a scripted opener: each opening hands out the
// Admin's end of a socket pair whose other end a scripted Agent serves, or a
// connection that fails its reads in a chosen way; the clocks and the retry
// pause are fakes, so the retry timeline is exact and nothing sleeps.
#include "internal/admincore/operations/diagnosis.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/internal.h"
#include "internal/admincore/operations/operations.h"
#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/session/diagnostic/diagnostic.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;

// A connection that accepts every write and fails every read with `err`.
class FailingConn final : public netio::Conn {
 public:
  // Every write succeeds, so the challenge counts as sent, and the first read returns the chosen
  // error; that error alone decides whether diagnose opens a new session.
  explicit FailingConn(base::Error err) : err_(std::move(err)) {}
  Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(err_); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  Status Close() override { return base::Ok(); }
  Status SetReadDeadline(netio::TimePoint) override { return base::Ok(); }
  Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"pipe", "admin"}; }
  netio::Addr RemoteAddr() const override { return {"pipe", "agent"}; }

 private:
  base::Error err_;
};

// What the scripted Agent does with the one challenge of its session.
using AgentScript = std::function<void(netio::Conn& agent)>;

// One opening of the script: open_error is checked first, then read_error, and only when both are
// empty does the agent script serve a socket pair; info is copied into the handed-out session
// either way.
struct Step {
  std::optional<base::Error> open_error = std::nullopt;  // the opening fails with this
  std::optional<base::Error> read_error = std::nullopt;  // the session's reads fail with this
  AgentScript agent = nullptr;                           // else this Agent serves the session
  session::Info info = {};
};

// Thirty-two copies of one character give each step a distinct session identifier that is easy to
// compare.
std::string sessionID(char c) { return std::string(32, c); }

session::Info relayInfo(char id) {
  session::Info info;
  info.Transport = "relay-wss";
  info.SessionID = sessionID(id);
  info.Curve = "X25519MLKEM768";
  info.Profile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
  info.StreamType = "diagnostic";
  return info;
}

// The clocks of one test: the Agent scripts move the steady one.
class DiagnoseTest : public ::testing::Test {
 protected:
  // The start has a 900 ms fraction so the tests show that CheckedAt drops the fraction instead of
  // rounding it up.
  base::FakeWallClock wall{base::WallClock::TimePoint(1767225600s + 900ms)};  // 2026-01-01T00:00:00.9Z
  // This clock moves only when an Agent script or a pause advances it, so a measured round trip
  // equals the scripted delay exactly.
  base::FakeSteadyClock steady;
};

// Plays the steps in order, one per opening, and keeps the timeline of
// openings and pauses on the fake steady clock; a pause moves that clock
// on by its duration.
class Script {
 public:
  // The env callbacks capture `this`, so the Script must stay where it is for as long as diagnose
  // runs.
  Script(base::FakeWallClock& wall, base::FakeSteadyClock& steady, std::vector<Step> steps)
      : steady_(steady), steps_(std::move(steps)) {
    env.clocks = {&wall, &steady};
    env.open = [this](const base::Context&) { return open(); };
    // A pause logs its length in whole milliseconds, advances the steady clock so that opened_at
    // shows the gap, runs the test's hook, and only then reports whether ctx is still live, so a
    // hook that cancels makes this very pause report failure.
    env.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      events.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      steady_.Advance(d);
      if (on_wait) on_wait();
      return !ctx.Done();
    };
  }

  DiagnosisEnv env;
  std::vector<std::string> events;
  // The steady time of each opening, in call order.
  std::vector<base::SteadyClock::TimePoint> opened_at;
  // Optional hook run after each pause has advanced the clock.
  std::function<void()> on_wait;

 private:
  // Every call is logged before the script is consulted, so an opening beyond the last step still
  // shows in events and then fails with "script has no more openings".
  Result<SecureSession> open() {
    opened_at.push_back(steady_.Now());
    events.push_back("open");
    if (next_ >= steps_.size()) return base::Fail("script has no more openings");
    Step& step = steps_[next_++];
    if (step.open_error) return base::Fail(*step.open_error);
    SecureSession s;
    s.Info = step.info;
    if (step.read_error) {
      // Carrier and Secure point at the same FailingConn, so the challenge sent on Secure meets
      // read_error on its first read.
      s.Carrier = s.Secure = std::make_shared<FailingConn>(*step.read_error);
      return s;
    }
    auto pair = netio::SocketPair();
    // EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(pair);
    s.Carrier = s.Secure = pair->first;
    // The Agent thread owns its end through the shared pointer and closes it after the script, so
    // an unanswered challenge reaches the Admin side as an end of stream; the jthreads are joined
    // when the Script is destroyed.
    agents_.emplace_back([agent = pair->second, script = step.agent] {
      script(*agent);
      (void)agent->Close();
    });
    return s;
  }

  base::FakeSteadyClock& steady_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<std::jthread> agents_;
};

// Echoes the challenge (with its last byte changed when `wrong`) after
// moving the steady clock on by `rtt`.
AgentScript echo(base::FakeSteadyClock& clock, std::chrono::nanoseconds rtt, bool wrong = false) {
  // Advancing the clock between reading the request and writing the response puts the whole rtt
  // inside the time diagnose measures; flipping the low bit of the last byte keeps the echo's
  // length while making it differ.
  return [&clock, rtt, wrong](netio::Conn& agent) {
    session::DiagnosticRequest req;
    // When the Admin side closed first the read fails and the script ends without answering.
    if (!protocol::Read(agent, req)) return;
    clock.Advance(rtt);
    session::DiagnosticResponse resp;
    resp.Challenge = req.Challenge;
    if (wrong) resp.Challenge.back() ^= 1;
    (void)protocol::Write(agent, resp);
  };
}

// Reads the challenge and ends the session unanswered.
void hangUp(netio::Conn& agent) {
  // Reading the challenge before returning lets the Admin's write complete; the close that follows
  // gives the Admin an end of stream on its read, a retryable failure.
  session::DiagnosticRequest req;
  (void)protocol::Read(agent, req);
}

TEST_F(DiagnoseTest, AHealthyAgentIsVerifiedWithItsRoundTripAndSessionFields) {
  session::Info info = relayInfo('a');
  info.PathState = "relay";
  info.PathReason = "agent-direct-disabled";
  info.ParentSessionID = sessionID('p');
  // The Info carries the pooled fields (path state, reason, parent) so the test shows each one is
  // copied into the Verification.
  Script script(wall, steady, {Step{.agent = echo(steady, 1234567ns), .info = info}});
  Verification v = diagnose(base::Background(), script.env);
  EXPECT_TRUE(v.Online);
  EXPECT_TRUE(v.Verified);
  EXPECT_EQ(v.Error, "");
  // 1234567 ns is 1234.567 µs; only the whole 1234 µs are kept and divided by 1000, giving 1.234
  // ms.
  EXPECT_DOUBLE_EQ(v.EndpointRTTMillis, 1.234);  // whole microseconds
  EXPECT_EQ(v.SessionID, sessionID('a'));
  EXPECT_EQ(v.Curve, "X25519MLKEM768");
  EXPECT_EQ(v.Profile, info.Profile);
  EXPECT_EQ(v.Transport, "relay-wss");
  EXPECT_EQ(v.PathState, "relay");
  EXPECT_EQ(v.PathReason, "agent-direct-disabled");
  EXPECT_EQ(v.ParentSessionID, sessionID('p'));
  EXPECT_EQ(v.CheckedAt, "2026-01-01T00:00:00Z");  // whole seconds, the fraction dropped
  EXPECT_TRUE(v.ErrorOrNil());
  // One opening and no pause: a verified challenge ends the loop at once.
  EXPECT_EQ(script.events, (std::vector<std::string>{"open"}));
}

TEST_F(DiagnoseTest, AFailedOpeningIsReportedAtOnceAndOffline) {
  // The opening itself fails, and diagnose does not retry it, so a second step would never be
  // used.
  Script script(wall, steady, {Step{.open_error = base::Error("relay rendezvous failed before timeout: EOF")}});
  Verification v = diagnose(base::Background(), script.env);
  EXPECT_FALSE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.Error, "relay rendezvous failed before timeout: EOF");
  EXPECT_EQ(v.SessionID, "");
  EXPECT_EQ(v.Transport, "");
  // CheckedAt is filled even when no session was ever opened.
  EXPECT_EQ(v.CheckedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(script.events, (std::vector<std::string>{"open"}));
  auto err = v.ErrorOrNil();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "verification failed: relay rendezvous failed before timeout: EOF");
}

// The context has ended before the call, so diagnose returns before its first opening and events
// stays empty.
TEST_F(DiagnoseTest, AnEndedContextOpensNothing) {
  Script script(wall, steady, {Step{.info = relayInfo('a')}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Verification v = diagnose(ctx, script.env);
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.Error, "context canceled");
  EXPECT_EQ(v.CheckedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(script.events.empty());
}

TEST_F(DiagnoseTest, RetryableChallengeFailuresOpenANewSessionAfter300ms) {
  // Each error is one the loop retries; each case builds a fresh Script, so events and openings of
  // one case never reach the next.
  const std::vector<std::pair<std::string, base::Error>> failures = {
      {"connection reset", base::ErrnoError(ECONNRESET, "read")},
      {"broken pipe", base::ErrnoError(EPIPE, "write")},
      {"end of stream", base::ErrEOF()},
      {"unexpected end of stream", base::ErrUnexpectedEOF()},
      {"closed connection", base::ErrClosed()},
      {"network time-out", base::ErrTimeout()},
  };
  for (const auto& [name, failure] : failures) {
    SCOPED_TRACE(name);
    Script script(wall, steady,
                  {Step{.read_error = failure, .info = relayInfo('a')},
                   Step{.agent = echo(steady, 2ms), .info = relayInfo('b')}});
    Verification v = diagnose(base::Background(), script.env);
    EXPECT_TRUE(v.Verified) << v.Error;
    // Session fields and the round trip come from the last, successful attempt, not from the
    // failed first one.
    EXPECT_EQ(v.SessionID, sessionID('b')) << "the last attempt's session";
    EXPECT_EQ(v.Error, "");
    EXPECT_DOUBLE_EQ(v.EndpointRTTMillis, 2);
    // Exactly one pause of kDiagnosisRetryInterval (300 ms) lies between the two openings.
    EXPECT_EQ(script.events, (std::vector<std::string>{"open", "wait 300", "open"}));
    ASSERT_EQ(script.opened_at.size(), 2u);
    // Because the fake pause advances the steady clock, the gap between openings is measured
    // without any sleep.
    EXPECT_GE(script.opened_at[1] - script.opened_at[0], 300ms);
  }
}

TEST_F(DiagnoseTest, AnAgentThatHangsUpIsTriedAgainUntilTheContextEnds) {
  // Both Agents hang up, each giving an end of stream that is retried; a third opening would fail
  // because the script has only two steps.
  Script script(wall, steady,
                {Step{.agent = hangUp, .info = relayInfo('a')}, Step{.agent = hangUp, .info = relayInfo('b')}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int waits = 0;
  // The first pause returns true and leads to the second opening; cancelling inside the second
  // pause makes that wait return false, so the loop stops without a third opening.
  script.on_wait = [&, cancel = cancel] {
    if (++waits == 2) cancel();  // the context ends during the second pause
  };
  Verification v = diagnose(ctx, script.env);
  EXPECT_EQ(script.events, (std::vector<std::string>{"open", "wait 300", "open", "wait 300"}));
  EXPECT_TRUE(v.Online) << "the record keeps the last attempt's session";
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.SessionID, sessionID('b'));
  // The kept error is the last challenge's end-of-stream read, not "context canceled", because the
  // context ended during a pause and not during a challenge.
  EXPECT_EQ(v.Error, "read frame header: EOF");
  EXPECT_EQ(v.EndpointRTTMillis, 0);
  EXPECT_EQ(v.CheckedAt, "2026-01-01T00:00:00Z");
}

// Each case has a healthy second step ready; that it stays unused (a single "open") shows the
// failure was not retried.
TEST_F(DiagnoseTest, AWrongEchoAndOtherFailuresAreNotRetried) {
  struct Case {
    std::string name;
    Step step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong echo", Step{.agent = echo(steady, 1ms, true), .info = relayInfo('a')},
       "diagnostic response challenge mismatch"},
      {"refused frame", Step{.read_error = base::Error("frame length 0 out of range"), .info = relayInfo('a')},
       "read frame header: frame length 0 out of range"},
  };
  // The refused frame's error is not a retryable one, so it ends the loop wrapped with the
  // frame-header context, just like the wrong echo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(wall, steady, {c.step, Step{.agent = echo(steady, 1ms), .info = relayInfo('b')}});
    Verification v = diagnose(base::Background(), script.env);
    EXPECT_EQ(script.events, (std::vector<std::string>{"open"}));
    EXPECT_TRUE(v.Online);
    EXPECT_FALSE(v.Verified);
    EXPECT_EQ(v.SessionID, sessionID('a'));
    EXPECT_EQ(v.Error, c.error);
    EXPECT_EQ(v.EndpointRTTMillis, 0);
    EXPECT_EQ(v.CheckedAt, "2026-01-01T00:00:00Z");
  }
}

// The Agent cancels right after reading the challenge and then waits for one byte; only the Admin
// closing its end ends that read with an end of stream, so the promise shows diagnose closed the
// session instead of waiting for an answer.
TEST_F(DiagnoseTest, TheContextEndingDuringTheChallengeClosesTheSession) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<bool> closed;
  auto closed_seen = closed.get_future();
  AgentScript cancel_then_listen = [&, cancel = cancel](netio::Conn& agent) {
    session::DiagnosticRequest req;
    if (!protocol::Read(agent, req)) return;
    cancel();
    // Never answered: the Admin's side must close its end.
    uint8_t b[1];
    auto r = agent.Read(b);
    closed.set_value(!r && base::Is(r.error(), base::ErrEOF()));
  };
  Script script(wall, steady, {Step{.agent = cancel_then_listen, .info = relayInfo('a')}});
  Verification v = diagnose(ctx, script.env);
  // The wait is bounded at 30 s so a session left open fails the test instead of hanging it.
  ASSERT_EQ(closed_seen.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed_seen.get());
  EXPECT_TRUE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.SessionID, sessionID('a'));
  // Here the context ended during the challenge, so the record's error is the context's own.
  EXPECT_EQ(v.Error, "context canceled");
  EXPECT_EQ(script.events, (std::vector<std::string>{"open"}));
}

TEST(VerificationTest, ErrorOrNil) {
  // A default Verification has an empty Error, so ErrorOrNil reports success whatever Online and
  // Verified hold.
  EXPECT_TRUE(Verification{}.ErrorOrNil());
  Verification failed;
  failed.Error = "diagnostic response challenge mismatch";
  auto err = failed.ErrorOrNil();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "verification failed: diagnostic response challenge mismatch");
}

}  // namespace
}  // namespace brantel::admincore
