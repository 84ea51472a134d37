// soak's observation loop on virtual time: a scripted verifier moves the
// fake clocks by each attempt's duration, the wait jumps them to its end,
// and a hook may end the run context (a signal) at a chosen point.
#include "internal/command/soak_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <streambuf>
#include <vector>

namespace brantel::command {
namespace {

using namespace std::chrono_literals;
using admincore::Verification;

// Each letter gives a distinct 32-character session identifier, so repeating a letter in a script
// produces a duplicate session.
Verification verified(char id) {
  Verification v;
  v.Online = v.Verified = true;
  v.SessionID = std::string(32, id);
  v.Curve = "X25519MLKEM768";
  v.Profile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
  return v;
}

// Only Error is set, so the loop sees an attempt that did not verify.
Verification failed(std::string error) {
  Verification v;
  v.Error = std::move(error);
  return v;
}

// Both hooks drive the fake clocks, so no real time passes. `verify` advances them by
// `attempt_takes`, and `waitUntil` jumps them to the requested point.
class SoakTest : public ::testing::Test {
 protected:
  SoakTest() {
    env.clocks = {&wall, &steady};
    env.verify = [this](const base::Context& ctx) {
      // Attempts are numbered from 0. Past the script's end the last entry repeats, so the default
      // one-entry script verifies session 'a' every time and every attempt after the first is a
      // duplicate.
      const size_t n = attempts_++;
      EXPECT_TRUE(ctx.Deadline().has_value()) << "an attempt is bounded by its time-out";
      // The hook runs before the clocks move, so a hook that cancels acts at the attempt's start
      // time.
      if (on_attempt) on_attempt(n, ctx);
      // The loop measures this advance as the attempt's duration: 500900us appears as
      // "duration_ms":500, truncated to whole milliseconds.
      advance(attempt_takes);
      return n < script.size() ? script[n] : script.back();
    };
    env.waitUntil = [this](const base::Context& ctx, base::SteadyClock::TimePoint until) {
      ++waits;
      waited_until.push_back(until);
      // `waits` is already incremented, so the hook sees 1 on the first wait.
      if (on_wait) on_wait(waits);
      // A cancelled run leaves the clocks where they are and reports the wait as interrupted.
      if (ctx.Done()) return false;
      // The jump covers exactly the remaining gap, so after a wait steady.Now() equals `until`.
      advance(until - steady.Now());
      return true;
    };
  }

  void advance(std::chrono::nanoseconds d) {
    steady.Advance(d);
    wall.Advance(d);
  }

  soakSummary observe(base::Duration duration, base::Duration interval, const base::Context& run = base::Background()) {
    // The attempt time-out is fixed at 30 s, far longer than any scripted attempt.
    return observeSessions(run, duration, interval, 30s, env, out);
  }

  // Only record lines are captured: observeSessions never writes the summary line.
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  // The quarter-second offset makes the fractional part of each record's time visible (".25Z",
  // ".7509Z").
  base::FakeWallClock wall{base::WallClock::TimePoint(1767225600s + 250ms)};  // 2026-01-01T00:00:00.25Z
  base::FakeSteadyClock steady;
  SoakEnv env;
  std::vector<Verification> script{verified('a')};
  // With a 1 s interval, attempts therefore start 1.5009 s apart.
  std::chrono::nanoseconds attempt_takes = 500900us;
  std::function<void(size_t, const base::Context&)> on_attempt;
  std::function<void(int)> on_wait;
  int waits = 0;
  std::vector<base::SteadyClock::TimePoint> waited_until;
  std::ostringstream out;

 private:
  size_t attempts_ = 0;
};

TEST_F(SoakTest, RecordsCountDuplicatesAndFailuresUntilTheDurationEnds) {
  Verification no_session = verified('x');
  no_session.SessionID.clear();
  // Only four attempts fit in 5 s, so the fifth entry is never used. The third repeats session
  // 'a', and the fourth's error contains characters that must be escaped.
  script = {verified('a'), verified('b'), verified('a'), failed("relay <down> & out"), no_session};
  // Attempts start at 0, 1.5009 s, 3.0018 s and 4.5027 s; the fourth is
  // still running when the 5 s are over and is recorded before the end.
  const soakSummary s = observe(5s, 1s);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.attempts, 4);
  EXPECT_EQ(s.verified, 2);
  EXPECT_EQ(s.failures, 1);
  // The duplicate counts only as a duplicate, not as a failure: failures stays 1.
  EXPECT_EQ(s.duplicateSessions, 1);
  const std::string a(32, 'a'), b(32, 'b');
  const std::string tail = R"(,"curve":"X25519MLKEM768","profile":"brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof")";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"type":"verification","attempt":1,"time":"2026-01-01T00:00:00.25Z","duration_ms":500,"verified":true,"session_id":")" +
                             a + "\"" + tail + "}",
                         R"({"type":"verification","attempt":2,"time":"2026-01-01T00:00:01.7509Z","duration_ms":500,"verified":true,"session_id":")" +
                             b + "\"" + tail + "}",
                         R"({"type":"verification","attempt":3,"time":"2026-01-01T00:00:03.2518Z","duration_ms":500,"verified":false,"session_id":")" +
                             a + "\"" + tail + R"(,"error":"duplicate session identifier"})",
                         R"({"type":"verification","attempt":4,"time":"2026-01-01T00:00:04.7527Z","duration_ms":500,"verified":false,"error":"relay \u003cdown\u003e \u0026 out"})",
                     }));
  EXPECT_EQ(soakSummaryLine(s),
            R"({"type":"summary","completed":true,"attempts":4,"verified":2,"failures":1,"duplicate_sessions":1})"
            "\n");
}

TEST_F(SoakTest, AVerifiedAttemptWithoutSessionIsAFailureAndEveryRepeatADuplicate) {
  Verification no_session = verified('x');
  no_session.SessionID.clear();
  // The first attempt claims verified but has no session, so it is a failure. The first 'a' is
  // verified, and the next two 'a's are duplicates.
  script = {no_session, verified('a'), verified('a'), verified('a')};
  attempt_takes = 0ns;
  const soakSummary s = observe(3500ms, 1s);  // attempts at 0, 1, 2 and 3 s
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.attempts, 4);
  EXPECT_EQ(s.failures, 1);
  EXPECT_EQ(s.verified, 1);
  EXPECT_EQ(s.duplicateSessions, 2);
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_NE(lines()[0].find(R"("verified":true)"), std::string::npos) << "the record keeps the verified flag";
}

TEST_F(SoakTest, TheLastWaitEndsWithTheDuration) {
  // The 1 h interval is far past the 1 s duration, so the single wait must be clipped to the
  // duration's end.
  const soakSummary s = observe(1s, 1h);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.attempts, 1);
  ASSERT_EQ(waited_until.size(), 1u);
  EXPECT_EQ(steady.Now(), waited_until[0]);
}

TEST_F(SoakTest, AnAgentThatIsDownFailsEveryAttempt) {
  script = {failed("relay rendezvous failed before timeout: context deadline exceeded")};
  attempt_takes = 1s;
  // Each 1 s attempt is followed by a 1 s wait. A third attempt would start at exactly 4 s, when
  // the duration is over.
  const soakSummary s = observe(4s, 1s);  // attempts at 0 and 2 s, the second ends at 3 s
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.attempts, 2);
  EXPECT_EQ(s.failures, s.attempts);
  EXPECT_EQ(s.verified, 0);
}

TEST_F(SoakTest, ASignalDuringTheWaitStopsTheRunIncomplete) {
  auto [run, cancel] = base::WithCancel(base::Background());
  // The first wait lets attempt 2 run; that attempt repeats session 'a' and is counted as a
  // duplicate. Cancelling on the second wait makes it return false.
  on_wait = [cancel = cancel](int n) {
    if (n == 2) cancel();
  };
  const soakSummary s = observe(1h, 1s, run);
  EXPECT_FALSE(s.completed);
  EXPECT_EQ(s.attempts, 2);
  EXPECT_EQ(s.verified, 1);
  EXPECT_EQ(s.duplicateSessions, 1);
}

TEST_F(SoakTest, ASignalDuringAnAttemptEndsItAndItIsRecordedAsAFailure) {
  auto [run, cancel] = base::WithCancel(base::Background());
  bool attempt_ended = false;
  on_attempt = [&, cancel = cancel](size_t, const base::Context& ctx) {
    cancel();
    // Done() is read straight after cancelling the run, so a true result shows that the
    // cancellation reached the attempt's context at once.
    attempt_ended = ctx.Done();
  };
  script = {failed("context canceled")};
  const soakSummary s = observe(1h, 1s, run);
  EXPECT_TRUE(attempt_ended) << "the attempt's context is a child of the run's";
  EXPECT_FALSE(s.completed);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.failures, 1);
  // With the run already ended after the first attempt, the loop stops without waiting.
  EXPECT_EQ(waits, 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(R"("error":"context canceled")"), std::string::npos);
}

// A stream buffer that refuses every byte.
class RefusingBuffer : public std::streambuf {
 protected:
  // The buffer has no put area, so every character reaches overflow, which refuses it and fails
  // each write.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(SoakTest, FailedRecordWritesDoNotStopTheRun) {
  RefusingBuffer refusing;
  std::ostream broken(&refusing);
  attempt_takes = 0ns;
  // Called directly to pass the refusing stream. Attempts at 0, 1 and 2 s fit in 2.5 s, and all
  // three are made despite every write failing.
  const soakSummary s = observeSessions(base::Background(), 2500ms, 1s, 30s, env, broken);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.attempts, 3);
}

}  // namespace
}  // namespace brantel::command
