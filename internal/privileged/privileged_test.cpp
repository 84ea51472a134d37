/*
 * Tests the privileged-action request contract end to end. It checks ValidateRequest's rules and
 * the order they apply in, NewRequest's lifetime bounds and the request it builds, the keys
 * Marshal writes, and the text of remote errors. Fixed time points pin expiry to the second.
 * callWith runs a peer thread on a socket pair that reads the framed request and then answers or
 * stays silent. That shows, from both ends, how Call checks answers, refuses to send invalid
 * requests, and stops waiting on a deadline or cancellation.
 */
#include "internal/privileged/privileged.h"

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/netio/socket.h"
#include "internal/privileged/internal.h"
#include "internal/protocol/protocol.h"

namespace brantel::privileged {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A 32-character lower-case hex request ID; the metadata cases below break it by length and by
// case.
const std::string kID = "0123456789abcdef0123456789abcdef";
// 2026-01-01T00:00:00.250Z: a quarter second into a Unix second.
const Clock::time_point kNow = Clock::time_point(1767225600s) + 250ms;
// kNow truncated to whole seconds. Expiry is judged against this second, so a request expiring at
// kNowUnix is already expired even though kNow is 250 ms past it.
const int64_t kNowUnix = 1767225600;

// A request every rule accepts at kNow: version kVersion, no limit, a 32-byte nonce and an expiry
// 60 s ahead, inside the 120 s ceiling. Each case below changes one or two fields of a fresh copy.
Request validRequest() {
  return Request{kVersion, kID, "service.status", "nginx.service", 0, kNowUnix + 60, codec::Bytes(32, 7)};
}

// Maps a passing Status to empty text, so one string comparison checks both success and the exact
// error message.
std::string text(const Status& st) { return st ? "" : st.error().Text(); }

// Cases that break two fields at once (metadata before the action, resource before expiry, expiry
// before the limit) pin the rule order: only the earlier rule's error is reported.
TEST(ValidateRequest, RulesInTheirOrder) {
  // A stem of 128 characters before .service is the longest accepted; 129 is refused.
  const std::string stem128(128, 'a');
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* error;
  };
  const char* kMetadata = "invalid privileged action request metadata";
  const char* kResource = "invalid privileged action or resource";
  const char* kExpiry = "privileged action request is expired or exceeds lifetime";
  const char* kTail = "journal tail limit must be between 1 and 500";
  const char* kLimit = "limit is only valid for journal.tail";
  // The expectations below hold resource names to a lower-case .service suffix, stems of letters,
  // digits and @_.:- that do not start with a dash, and at most 128 stem characters. Expiry must
  // fall after the current second and at most 120 s ahead.
  const Case cases[] = {
      {"valid", [](Request&) {}, ""},
      {"version 2", [](Request& r) { r.Version = 2; }, kMetadata},
      {"version 0", [](Request& r) { r.Version = 0; }, kMetadata},
      {"upper-case request id", [](Request& r) { r.RequestID = "0123456789ABCDEF0123456789abcdef"; }, kMetadata},
      {"request id of 31", [](Request& r) { r.RequestID.pop_back(); }, kMetadata},
      {"request id of 33", [](Request& r) { r.RequestID += "0"; }, kMetadata},
      {"nonce of 31", [](Request& r) { r.Nonce.pop_back(); }, kMetadata},
      {"nonce of 33", [](Request& r) { r.Nonce.push_back(0); }, kMetadata},
      {"metadata before the action", [](Request& r) { r.Nonce.clear(); r.Action = "reboot"; }, kMetadata},
      {"unknown action", [](Request& r) { r.Action = "service.stop"; }, kResource},
      {"action in upper case", [](Request& r) { r.Action = "Service.Status"; }, kResource},
      {"restart", [](Request& r) { r.Action = "service.restart"; }, ""},
      {"letters then .service", [](Request& r) { r.Resource = "sshd.service"; }, ""},
      {"every allowed character", [](Request& r) { r.Resource = "getty@tty1_a.b:c-D9.service"; }, ""},
      {"a dash inside", [](Request& r) { r.Resource = "systemd-journald.service"; }, ""},
      {"a leading dash", [](Request& r) { r.Resource = "-H.service"; }, kResource},
      {"a leading double dash", [](Request& r) { r.Resource = "--help.service"; }, kResource},
      {"no suffix", [](Request& r) { r.Resource = "nginx"; }, kResource},
      {"another suffix", [](Request& r) { r.Resource = "nginx.socket"; }, kResource},
      {"upper-case suffix", [](Request& r) { r.Resource = "nginx.SERVICE"; }, kResource},
      {"only the suffix", [](Request& r) { r.Resource = ".service"; }, kResource},
      {"a slash", [](Request& r) { r.Resource = "../nginx.service"; }, kResource},
      {"a blank", [](Request& r) { r.Resource = "ng inx.service"; }, kResource},
      {"128 characters before the suffix", [&](Request& r) { r.Resource = stem128 + ".service"; }, ""},
      {"129 characters before the suffix", [&](Request& r) { r.Resource = stem128 + "a.service"; }, kResource},
      {"the suffix twice", [](Request& r) { r.Resource = "a.service.service"; }, ""},
      {"resource before expiry", [](Request& r) { r.Resource = ""; r.ExpiresAtUnix = 0; }, kResource},
      {"expiry is the current second", [](Request& r) { r.ExpiresAtUnix = kNowUnix; }, kExpiry},
      {"expiry passed", [](Request& r) { r.ExpiresAtUnix = kNowUnix - 1; }, kExpiry},
      {"expiry the next second", [](Request& r) { r.ExpiresAtUnix = kNowUnix + 1; }, ""},
      {"expiry 120 s ahead", [](Request& r) { r.ExpiresAtUnix = kNowUnix + 120; }, ""},
      {"expiry 121 s ahead", [](Request& r) { r.ExpiresAtUnix = kNowUnix + 121; }, kExpiry},
      {"expiry before the limit", [](Request& r) { r.ExpiresAtUnix = 0; r.Limit = 9; }, kExpiry},
      {"journal.tail of 1", [](Request& r) { r.Action = "journal.tail"; r.Limit = 1; }, ""},
      {"journal.tail of 500", [](Request& r) { r.Action = "journal.tail"; r.Limit = 500; }, ""},
      {"journal.tail of 0", [](Request& r) { r.Action = "journal.tail"; r.Limit = 0; }, kTail},
      {"journal.tail of 501", [](Request& r) { r.Action = "journal.tail"; r.Limit = 501; }, kTail},
      {"service.status with a limit", [](Request& r) { r.Limit = 1; }, kLimit},
      {"service.restart with a limit", [](Request& r) { r.Action = "service.restart"; r.Limit = 100; }, kLimit},
  };
  // A fresh valid request per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    Request r = validRequest();
    c.change(r);
    // The time is passed explicitly so the expiry cases depend on kNow, not on the machine clock.
    EXPECT_EQ(text(ValidateRequest(kNow, r)), c.error) << c.name;
  }
}

TEST(ValidateRequest, WithoutATimeUsesTheClock) {
  Request r = validRequest();
  // An expiry 60 s past the real current second, valid only if ValidateRequest reads the system
  // clock when given nullopt.
  r.ExpiresAtUnix = std::chrono::floor<std::chrono::seconds>(Clock::now().time_since_epoch()).count() + 60;
  EXPECT_EQ(text(ValidateRequest(std::nullopt, r)), "");
  r.ExpiresAtUnix = kNowUnix + 60;  // long past
  // The same request is stale by the real clock, so nullopt cannot mean kNow or any fixed time.
  EXPECT_EQ(text(ValidateRequest(std::nullopt, r)), "privileged action request is expired or exceeds lifetime");
}

// The lifetime must be above zero and at most 120 s, checked to the nanosecond. A refused lifetime
// yields a default Request.
TEST(NewRequest, LifetimeBoundsAndTheRequestItMakes) {
  const char* kLifetime = "privileged action lifetime must be between zero and two minutes";
  struct Case {
    const char* name;
    base::Duration lifetime;
    const char* error;
  };
  const Case cases[] = {
      {"two minutes", 120s, ""},
      {"two minutes and a nanosecond", 120s + 1ns, kLifetime},
      {"one second", 1s, ""},
      {"zero", 0s, kLifetime},
      {"negative", -1s, kLifetime},
  };
  for (const Case& c : cases) {
    NewRequestResult made = NewRequest("service.status", "nginx.service", 0, c.lifetime, kNow);
    EXPECT_EQ(text(made.status), c.error) << c.name;
    // Only refused lifetimes are checked for an empty request; an accepted one is examined below.
    if (*c.error != '\0') {
      EXPECT_EQ(made.request, Request{}) << c.name;
    }
  }

  // At the longest lifetime, kNow plus 120 s is 250 ms into second kNowUnix + 120. That still
  // validates at kNow, since 120 s ahead is the inclusive ceiling.
  NewRequestResult made = NewRequest("journal.tail", "nginx.service", 20, 120s, kNow);
  ASSERT_TRUE(made.status) << made.status.error().Text();
  const Request& r = made.request;
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.Action, "journal.tail");
  EXPECT_EQ(r.Resource, "nginx.service");
  EXPECT_EQ(r.Limit, 20);
  EXPECT_EQ(r.ExpiresAtUnix, kNowUnix + 120);  // the quarter second rounded down
  EXPECT_EQ(r.Nonce.size(), 32u);
  // The built request passes the same checks at the same instant it was made for.
  EXPECT_EQ(text(ValidateRequest(kNow, r)), "");
  // Identical inputs must still give a different ID and nonce, so both are drawn fresh per
  // request.
  NewRequestResult other = NewRequest("journal.tail", "nginx.service", 20, 120s, kNow);
  EXPECT_NE(other.request.RequestID, r.RequestID);
  EXPECT_NE(other.request.Nonce, r.Nonce);
}

TEST(NewRequest, ReturnsTheRequestWithAFailedCheck) {
  // Half a second from a quarter second in ends inside the same second.
  NewRequestResult made = NewRequest("service.status", "nginx.service", 0, 500ms, kNow);
  EXPECT_EQ(text(made.status), "privileged action request is expired or exceeds lifetime");
  // kNow + 500 ms floors to kNowUnix, the current second, so validation fails. The request is
  // still returned filled in.
  EXPECT_EQ(made.request.ExpiresAtUnix, kNowUnix);
  EXPECT_EQ(made.request.RequestID.size(), 32u);

  // A bad resource comes back in the request next to the failed status, so the caller can see what
  // was refused.
  NewRequestResult bad_unit = NewRequest("service.status", "nginx", 0, 30s, kNow);
  EXPECT_EQ(text(bad_unit.status), "invalid privileged action or resource");
  EXPECT_EQ(bad_unit.request.Resource, "nginx");
}

// Marshal writes every key in order even when its value is zero or empty. The expected bytes are
// built from the field values, so only the map heads and keys are literal.
TEST(Messages, EveryKeyIsWrittenAndReadBack) {
  // Zero and empty fields are written all the same: a map of 7 and of 8.
  Request req{kVersion, kID, "service.status", "a.service", 0, 0, {}};
  auto bytes = codec::Marshal(req);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::HexEncode(std::string(bytes->begin(), bytes->end())),
            "a7" "0101" "027820" + base::HexEncode(kID) + "036e" + base::HexEncode("service.status") + "0469" +
                base::HexEncode("a.service") + "0500" "0600" "0740");
  Response resp;
  auto rbytes = codec::Marshal(resp);
  ASSERT_TRUE(rbytes);
  EXPECT_EQ(base::HexEncode(std::string(rbytes->begin(), rbytes->end())), "a8" "0100" "0260" "03f4" "0460" "0500"
                                                                           "0660" "0760" "08f4");
  // Every field is set away from its default, including a negative exit code, so a dropped or
  // altered field would break equality.
  Response full{1, kID, false, "policy_denied", -3, "out", "err", true};
  auto encoded = codec::Marshal(full);
  ASSERT_TRUE(encoded);
  Response decoded;
  ASSERT_TRUE(codec::Unmarshal(*encoded, decoded));
  EXPECT_EQ(decoded, full);
}

// The text is "privileged action failed (code)" and then ": " with stderr trimmed at both ends,
// keeping inner newlines. The colon is left out for empty stderr but kept when stderr is only
// whitespace.
TEST(RemoteError, Texts) {
  struct Case {
    const char* code;
    const char* stderr_text;
    const char* want;
  };
  const Case cases[] = {
      {"policy_denied", "  not allowed here \n", "privileged action failed (policy_denied): not allowed here"},
      {"executor_unavailable", "", "privileged action failed (executor_unavailable)"},
      {"busy", " \t\n", "privileged action failed (busy): "},
      {"x", "line one\nline two\n", "privileged action failed (x): line one\nline two"},
  };
  for (const Case& c : cases) {
    Response resp{1, kID, false, c.code, 1, "", c.stderr_text, false};
    Error err = MakeRemoteError(resp);
    EXPECT_EQ(err.Text(), c.want) << c.code;
    // Wrapping the error with more text must still let base::As find the RemoteError and the whole
    // response it carries.
    const RemoteError* remote = base::As<RemoteError>(base::Wrap("outer", err));
    ASSERT_NE(remote, nullptr) << c.code;
    EXPECT_EQ(remote->response, resp);
  }
}

// Call against a peer on a socket pair that reads the request and answers
// with `answer` (nothing when it gives nullopt, until the Admin closes).
struct CallOutcome {
  // Call's status and response as seen from the Admin end.
  CallResult result;
  // The request the peer decoded; empty when nothing reached it, as when Call refuses to send.
  std::optional<Request> seen;
};
// The peer either answers once or reads until the socket fails. Closing the admin end is what ends
// that drain, so Close must come before join or the thread would never finish.
CallOutcome callWith(const Request& req, std::function<std::optional<Response>(const Request&)> answer,
                     const base::Context& ctx = base::Background(),
                     const base::WallClock& wall = base::SystemWallClock()) {
  auto pair = netio::SocketPair();
  EXPECT_TRUE(pair);
  auto [admin, agent] = *pair;
  CallOutcome out;
  // agent is copied into the thread; out and answer are taken by reference, which holds because
  // join comes before return.
  std::thread peer([&, agent = agent] {
    Request got;
    if (!protocol::Read(*agent, got)) return;
    out.seen = got;
    if (auto resp = answer(got)) {
      (void)protocol::Write(*agent, *resp);
      return;
    }
    // Silent mode: read and discard until the admin end closes, leaving the request unanswered
    // without dropping the connection.
    uint8_t buf[16];
    while (agent->Read(buf)) {
    }
  });
  // The wall clock is passed through so Call's own check of the request can be pinned to a chosen
  // time.
  out.result = Call(ctx, admin, req, wall);
  (void)admin->Close();
  peer.join();
  (void)agent->Close();
  return out;
}

// Built on the real clock with 60 s of lifetime, so it passes Call's check under SystemWallClock.
Request liveRequest() {
  NewRequestResult made = NewRequest("service.status", "nginx.service", 0, 60s);
  EXPECT_TRUE(made.status);
  return made.request;
}

// Call accepts a response only with version 1, the request's ID, and Stdout plus Stderr at most
// 49152 bytes together (40000 + 9152). A non-zero exit code is not a failure. A refused response
// leaves result.response default, and the peer must have seen the request unchanged.
TEST(Call, ResponseChecks) {
  const char* kInvalid = "invalid privileged action response";
  struct Case {
    const char* name;
    std::function<void(Response&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"plain success", [](Response&) {}, ""},
      {"a non-zero exit code is still success", [](Response& r) { r.ExitCode = 3; }, ""},
      {"output at the limit", [](Response& r) { r.Stdout.assign(40000, 'o'); r.Stderr.assign(9152, 'e'); }, ""},
      {"one byte over", [](Response& r) { r.Stdout.assign(40000, 'o'); r.Stderr.assign(9153, 'e'); }, kInvalid},
      {"all of it on stderr, one over", [](Response& r) { r.Stderr.assign(49153, 'e'); }, kInvalid},
      {"version 2", [](Response& r) { r.Version = 2; }, kInvalid},
      {"version 0", [](Response& r) { r.Version = 0; }, kInvalid},
      {"another request id", [](Response& r) { r.RequestID = kID; }, kInvalid},
      {"a refusal with a wrong id", [](Response& r) { r.RequestID = kID; r.OK = false; r.Code = "x"; }, kInvalid},
  };
  for (const Case& c : cases) {
    Request req = liveRequest();
    Response sent{1, req.RequestID, true, "", 0, "status: running\n", "", false};
    c.change(sent);
    // sent is captured by reference, so the peer sends it as changed by the case.
    CallOutcome o = callWith(req, [&](const Request&) { return sent; });
    EXPECT_EQ(text(o.result.status), c.error) << c.name;
    ASSERT_TRUE(o.seen) << c.name;
    EXPECT_EQ(*o.seen, req) << c.name;
    EXPECT_EQ(o.result.response, *c.error == '\0' ? sent : Response{}) << c.name;
  }
}

// With OK false and valid metadata, the status carries a RemoteError holding the whole response,
// and result.response keeps it too. The text trims stderr's leading blank and trailing newline.
TEST(Call, ARefusalKeepsTheResponse) {
  Request req = liveRequest();
  Response sent{1, req.RequestID, false, "policy_denied", 4, "partial", " denied\n", true};
  CallOutcome o = callWith(req, [&](const Request&) { return sent; });
  ASSERT_FALSE(o.result.status);
  EXPECT_EQ(o.result.status.error().Text(), "privileged action failed (policy_denied): denied");
  const RemoteError* remote = base::As<RemoteError>(o.result.status.error());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->response, sent);
  EXPECT_EQ(o.result.response, sent);
}

// A leading dash fails validation before any write, so the peer's read fails on close and seen
// stays empty.
TEST(Call, AnInvalidRequestIsNeverSent) {
  Request req = liveRequest();
  req.Resource = "-x.service";
  CallOutcome o = callWith(req, [](const Request&) { return Response{}; });
  EXPECT_EQ(text(o.result.status), "invalid privileged action or resource");
  EXPECT_FALSE(o.seen);
}

// The request is judged at the given wall clock: its last second before expiry passes, while the
// expiry second itself is refused and never sent.
TEST(Call, TheRequestIsCheckedAtTheGivenWallClock) {
  Request req = liveRequest();
  struct Case {
    const char* name;
    std::chrono::seconds at;  // from the request's expiry
    const char* error;
  };
  for (const Case& c : {Case{"its last second", -1s, ""},
                        Case{"at its expiry", 0s, "privileged action request is expired or exceeds lifetime"}}) {
    // The fake time is set relative to the request's own expiry, so the cases hold however long
    // liveRequest took.
    base::FakeWallClock wall(base::WallClock::TimePoint(std::chrono::seconds(req.ExpiresAtUnix) + c.at));
    Response sent{1, req.RequestID, true, "", 0, "", "", false};
    CallOutcome o = callWith(req, [&](const Request&) { return sent; }, base::Background(), wall);
    EXPECT_EQ(text(o.result.status), c.error) << c.name;
    EXPECT_EQ(o.seen.has_value(), *c.error == '\0') << c.name;
  }
}

TEST(Call, ASilentAgentEndsAtTheContextsDeadline) {
  // On virtual time: the deadline passes once the Agent has the request,
  // however slow the machine.
  base::FakeSteadyClock clock;
  auto [root, cancel_root] = base::WithClock(base::Background(), clock);
  auto [ctx, cancel] = base::WithTimeout(root, 300ms);
  CallOutcome o = callWith(
      liveRequest(),
      [&clock](const Request&) -> std::optional<Response> {
        // The peer advances virtual time by the full timeout after reading, so the deadline passes
        // while Call waits for an answer, not while it sends.
        clock.Advance(300ms);
        return std::nullopt;
      },
      ctx);
  cancel();
  ASSERT_FALSE(o.result.status);
  // Matched with base::Is, so the deadline sentinel must survive any wrapping Call adds.
  EXPECT_TRUE(base::Is(o.result.status.error(), base::ErrDeadlineExceeded())) << o.result.status.error().Text();
  EXPECT_TRUE(o.seen);
}

TEST(Call, ACanceledContextEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The caller gives up once the Agent has the request.
  CallOutcome o = callWith(
      liveRequest(),
      [cancel = cancel](const Request&) -> std::optional<Response> {
        // Canceling from the peer after it has the request makes the wait for an answer the step
        // that is cut short.
        cancel();
        return std::nullopt;
      },
      ctx);
  ASSERT_FALSE(o.result.status);
  // The cancellation sentinel must be reachable through Call's error chain.
  EXPECT_TRUE(base::Is(o.result.status.error(), base::ErrCanceled())) << o.result.status.error().Text();
}

}  // namespace
}  // namespace brantel::privileged
