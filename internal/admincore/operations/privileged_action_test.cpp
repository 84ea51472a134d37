// Privileged actions of the admin client against the in-process test Agent
// through the Node test relay: what the Agent receives, what the caller
// gets, and the audit events, whose final record survives any code the
// Agent sends.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/admincore/session_testing.h"
#include "internal/privileged/privileged.h"
#include "tests/peers/agent/held.h"
#include "tests/peers/agent/privileged_agent.h"

namespace brantel::admincore {
namespace {

// The Agent of one session on a fresh route, serving one privileged action.
struct ActionAgent : StreamAgent<testagent::PrivilegedReport> {
  // The serving function copies `privileged` into its capture, so it does not refer to the
  // constructor's parameter after the constructor returns; the Agent's Report argument goes
  // unused.
  ActionAgent(const RelayProcess& relay, Pairing& pairing, testagent::PrivilegedConfig privileged)
      : StreamAgent(relay, pairing, [privileged](const base::Context& ctx, testagent::Report&, netio::Conn& stream) {
          return testagent::ServePrivileged(ctx, stream, privileged);
        }) {}
};

// A helper program that prints its arguments and a warning, and exits 3.
std::string writeHelper(const Pairing& pairing) {
  const std::string path = pairing.Join("helper.sh");
  // The ofstream is a temporary, so the script is written and closed at the end of this statement,
  // before chmod makes it executable.
  std::ofstream(path) << "#!/bin/sh\necho \"$@\"\necho warn >&2\nexit 3\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class PrivilegedActions : public SharedRelay {
 protected:
  // What one run leaves behind: the caller's outcome, the session report returned by the Agent's
  // Wait, and the privileged report the Agent filled while serving.
  struct Run {
    PrivilegedActionOutcome outcome;
    testagent::Report session;
    testagent::PrivilegedReport agent;
  };
  // One action against an Agent of its own with the helper and `faults`.
  // `during` runs on the test's thread while the action runs on another
  // (when given), with the Client on `clocks` and the action's context on
  // their steady clock.
  static Run runAction(Pairing& pairing, const testagent::PrivilegedFaults& faults, std::string_view action,
                       std::string_view unit, uint16_t limit, base::Duration lifetime, base::Clocks clocks = {},
                       const std::function<void()>& during = nullptr) {
    // Each run gets a new Agent and route, but the caller's `pairing`, and with it the audit log,
    // can be shared across runs, as the failure test does.
    ActionAgent agent(*relay_, pairing, {writeHelper(pairing), faults});
    auto client = New(pairing.ConfigFor(*relay_, agent.route), clocks);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only return from void functions;
    // a failed client yields an empty Run.
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return {};
    Run run;
    auto [ctx, cancel] = base::WithClock(base::Background(), *clocks.steady);
    // The thread captures by reference; run.outcome is written only there and is read by the
    // caller only after the join below.
    std::thread action_thread([&] { run.outcome = PrivilegedAction(*client, ctx, action, unit, limit, lifetime); });
    // While the action is in flight, `during` can wait for the Agent to hold the request and then
    // move the fake clocks.
    if (during) during();
    action_thread.join();
    cancel();
    // The Agent's privileged report is read only after Wait has returned its session report.
    run.session = agent.Wait();
    run.agent = *agent.report;
    return run;
  }
};

TEST_F(PrivilegedActions, AnActionRunsAndIsAuditedAsCompleted) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  // A limit of 20 and a lifetime of 60 s, inside the two-minute cap that the refusal test checks.
  Run run = runAction(pairing, {}, "journal.tail", "sshd.service", 20, 60s);
  ASSERT_TRUE(run.outcome.status) << run.outcome.status.error().Text();
  EXPECT_EQ(run.session.stream_type, "privileged-action");
  EXPECT_EQ(run.agent.error, "");
  EXPECT_TRUE(run.agent.ran_helper);
  EXPECT_EQ(run.agent.request.Limit, 20);

  const PrivilegedActionResult& r = run.outcome.result;
  EXPECT_EQ(r.SessionID, run.session.session_id);
  EXPECT_EQ(r.RequestID, run.agent.request.RequestID);
  EXPECT_EQ(r.Action, "journal.tail");
  EXPECT_EQ(r.Resource, "sshd.service");
  EXPECT_EQ(r.ExitCode, 3) << "the action's own exit code is no failure";
  // The Agent ran the helper with the action, the resource and the limit as its arguments, and the
  // helper echoed them.
  EXPECT_EQ(r.Stdout, "journal.tail sshd.service 20\n");
  EXPECT_EQ(r.Stderr, "warn\n");
  EXPECT_FALSE(r.Truncated);
  // Truncated is false and does not appear in the JSON, while exit_code appears as a number.
  EXPECT_EQ(codec::ToJSON(r).dump(), R"({"session_id":")" + r.SessionID + R"(","request_id":")" + r.RequestID +
                                         R"(","action":"journal.tail","resource":"sshd.service","exit_code":3,)"
                                         R"("stdout":"journal.tail sshd.service 20\n","stderr":"warn\n"})");

  auto entries = auditEntries(pairing);
  // Each entry reads as its result and reason joined by a slash; neither record here carries a
  // reason.
  EXPECT_EQ(results(entries), (std::vector<std::string>{"started/", "completed/"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e["type"], "privileged-action");
    EXPECT_EQ(e["session_id"], r.SessionID);
    EXPECT_EQ(e["request_id"], r.RequestID);
    EXPECT_EQ(e["action"], "journal.tail");
    EXPECT_EQ(e["resource"], "sshd.service");
    EXPECT_EQ(e["authorization_kind"], "direct-pairing");
  }
  ASSERT_EQ(entries.size(), 2u);
  // The started record is written with 0 bytes and has no bytes field; the completed record counts
  // stdout and stderr together, 29 + 5 = 34 here.
  EXPECT_FALSE(entries[0].contains("bytes"));
  EXPECT_EQ(entries[1]["bytes"], r.Stdout.size() + r.Stderr.size());
}

TEST_F(PrivilegedActions, AFailureIsAuditedWithTheAgentsCodeWhenTheLogCanHoldIt) {
  ASSERT_NE(relay_, nullptr);
  struct Case {
    std::string name;
    testagent::PrivilegedFaults faults;
    std::string error;
    std::string reason;
  };
  // A refusal with the given code that still returns exit 4, a two-byte stdout and a three-byte
  // stderr, which show up below as "oo" and "eee".
  auto refuse = [](std::string code) {
    testagent::PrivilegedFaults f;
    f.refuse_code = std::move(code);
    f.exit_code = 4;
    f.stdout_size = 2;
    f.stderr_size = 3;
    return f;
  };
  // An answer of version 2 is rejected as invalid, so there is no RemoteError and no Agent code,
  // and the reason falls back to action-failed.
  testagent::PrivilegedFaults wrong_version;
  wrong_version.response_version = 2;
  // 128 bytes is the longest code the audit log takes as a reason; 200 bytes is past that limit.
  const std::string code128(128, 'k'), code200(200, 'c');
  const std::vector<Case> cases = {
      {"a refusal", refuse("policy_denied"), "privileged action failed (policy_denied): eee", "policy_denied"},
      {"a code of 128 bytes", refuse(code128), "privileged action failed (" + code128 + "): eee", code128},
      {"a code with a line feed", refuse("bad\ncode"), "privileged action failed (bad\ncode): eee", "action-failed"},
      {"a code with a carriage return", refuse("bad\rcode"), "privileged action failed (bad\rcode): eee",
       "action-failed"},
      {"a code of 200 bytes", refuse(code200), "privileged action failed (" + code200 + "): eee", "action-failed"},
      {"no code", refuse(""), "privileged action failed (): eee", "action-failed"},
      {"an invalid answer", wrong_version, "invalid privileged action response", "action-failed"},
  };
  Pairing pairing;  // one log for every case
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = runAction(pairing, c.faults, "service.restart", "nginx.service", 0, 60s);
    const Status& st = run.outcome.status;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // An empty Joined list shows that the final record was written, since a failed record would be
    // joined after the action's error.
    EXPECT_TRUE(st.error().Joined().empty()) << "the final record was written";
    const auto* remote = base::As<privileged::RemoteError>(st.error());
    // Only the refusals carry the Agent's answer as a RemoteError; the invalid answer does not.
    EXPECT_EQ(remote != nullptr, c.faults.refuse_code.has_value());
    if (remote) {
      // The command line sees the code as the Agent sent it, and the
      // refused action's answer.
      EXPECT_EQ(remote->response.Code, *c.faults.refuse_code);
      EXPECT_EQ(run.outcome.result.ExitCode, 4);
      EXPECT_EQ(run.outcome.result.Stdout, "oo");
      EXPECT_EQ(run.outcome.result.Stderr, "eee");
    }
    EXPECT_EQ(run.outcome.result.SessionID, run.session.session_id);
    EXPECT_EQ(run.outcome.result.Action, "service.restart");
    // Every case adds its pair of records to the one shared log, in order.
    want.insert(want.end(), {"started/", "failed/" + c.reason});
  }
  // A last action records again: its "started" re-verifies the whole chain.
  Run last = runAction(pairing, {}, "service.status", "nginx.service", 0, 60s);
  EXPECT_TRUE(last.outcome.status) << last.outcome.status.error().Text();
  want.insert(want.end(), {"started/", "completed/"});
  auto entries = auditEntries(pairing);
  EXPECT_EQ(results(entries), want);
  for (const auto& e : entries) {
    // Only the failures that kept the Agent's code are checked for bytes; action-failed also
    // covers the invalid answer, which was not given the two- and three-byte output.
    if (e.value("result", "") == "failed" && e.value("reason_code", "") != "action-failed") {
      // 2 bytes of stdout plus 3 bytes of stderr, as set by refuse().
      EXPECT_EQ(e["bytes"], 5) << e.dump();
    }
  }
}

TEST_F(PrivilegedActions, RefusalsBeforeTheSessionRecordNothing) {
  ASSERT_NE(relay_, nullptr);
  struct Case {
    std::string name;
    std::string action, unit;
    base::Duration lifetime;
    std::string error;
  };
  // Every case fails in NewRequest, before any session is opened, so nothing reaches the relay or
  // the audit log.
  const std::vector<Case> cases = {
      {"a unit that begins with a dash", "service.status", "--help.service", 60s,
       "invalid privileged action or resource"},
      {"no .service", "service.status", "nginx", 60s, "invalid privileged action or resource"},
      {"an unknown action", "service.stop", "nginx.service", 60s, "invalid privileged action or resource"},
      {"a lifetime above two minutes", "service.status", "nginx.service", 121s,
       "privileged action lifetime must be between zero and two minutes"},
  };
  Pairing pairing;
  auto client = New(pairing.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(client);
  // The relay's request count before the attempts; an unchanged count afterwards shows that no
  // connection was tried.
  const size_t upgrades = relay_->RequestLog().size();
  for (const Case& c : cases) {
    PrivilegedActionOutcome o = PrivilegedAction(*client, base::Background(), c.action, c.unit, 0, c.lifetime);
    ASSERT_FALSE(o.status) << c.name;
    EXPECT_EQ(o.status.error().Text(), c.error) << c.name;
    // A request refused this early returns an empty result that does not even name the action or
    // the resource.
    EXPECT_EQ(o.result, PrivilegedActionResult{}) << c.name;
  }
  EXPECT_EQ(relay_->RequestLog().size(), upgrades);
  EXPECT_FALSE(std::filesystem::exists(pairing.Join("audit.jsonl")));

  // A delegated pairing whose window is still open: the request itself is valid, yet it is
  // refused, again without any relay request.
  Pairing delegated(fullPermission(), "delegation");
  state::PairingRecord current = delegated.Record();
  current.NotAfterUnix = unixNow() + 3600;  // within its window
  delegated.Put(current);
  auto as_delegate = New(delegated.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(as_delegate);
  PrivilegedActionOutcome o =
      PrivilegedAction(*as_delegate, base::Background(), "service.status", "nginx.service", 0, 60s);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().Text(), "delegated Admin cannot request privileged actions");
  EXPECT_EQ(relay_->RequestLog().size(), upgrades);
}

TEST_F(PrivilegedActions, AUnitTooLongForTheLogIsNeverSent) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  // 121 characters before ".service": a valid unit, but 129 bytes in all.
  const std::string unit = std::string(121, 'u') + ".service";
  Run run = runAction(pairing, {}, "service.status", unit, 0, 60s);
  ASSERT_FALSE(run.outcome.status);
  // The unit passes request validation but fails when the started record is written, after the
  // session has opened and before the request is sent.
  EXPECT_EQ(run.outcome.status.error().Text(), "invalid audit metadata");
  // The result already names the resource, because it is filled in before the audit writer
  // records.
  EXPECT_EQ(run.outcome.result.Resource, unit);
  // The Agent never got a request, so its report holds a default one and the helper did not run.
  EXPECT_EQ(run.agent.request, privileged::Request{});
  EXPECT_FALSE(run.agent.ran_helper);
  EXPECT_TRUE(auditEntries(pairing).empty());
}

TEST_F(PrivilegedActions, ASilentAgentEndsAtTheRequestsExpiry) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::Held held;
  testagent::PrivilegedFaults silent;
  // A silent Agent holds the request without answering; the hook tells the test when it is holding
  // it.
  silent.silent = true;
  silent.on_silent = held.Hook();
  // The caller's context has no deadline: the request's expiry, taken from
  // the Client's wall clock onto the context's steady clock, ends it. On
  // virtual time, once the Agent holds the request: no more than 5 s.
  base::FakeWallClock wall(base::SystemWallClock().Now());
  // The steady clock is fake as well, so the deadline passes only when the test advances it.
  base::FakeSteadyClock steady;
  bool was_held = false;
  Run run = runAction(pairing, silent, "service.status", "nginx.service", 0, 5s, {&wall, &steady}, [&] {
    was_held = held.Wait();
    // Both clocks move by the 5 s lifetime, so the steady clock reaches the deadline derived from
    // the wall clock's expiry.
    wall.Advance(5s);
    steady.Advance(5s);
  });
  EXPECT_TRUE(was_held);
  ASSERT_FALSE(run.outcome.status);
  // The expiry shows up as the context's deadline error, not as an answer from the Agent.
  EXPECT_TRUE(base::Is(run.outcome.status.error(), base::ErrDeadlineExceeded())) << run.outcome.status.error().Text();
  EXPECT_EQ(run.outcome.result.SessionID, run.session.session_id);
  // With no code from the Agent, the failed record falls back to action-failed.
  EXPECT_EQ(results(auditEntries(pairing)), (std::vector<std::string>{"started/", "failed/action-failed"}));
}

}  // namespace
}  // namespace brantel::admincore
