// Shells and remote commands of the admin client against the in-process
// test Agent through the Node test relay, directly and through an
// in-process Core broker: what the Agent receives, what the caller gets and
// the audit events around each operation.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/admincore/broker/server/server.h"
#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/admincore/session_testing.h"
#include "internal/base/testing_io.h"
#include "tests/peers/agent/terminal_agent.h"

namespace brantel::admincore {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using StringReader = base::TestStringReader;
using StringWriter = base::TestStringWriter;

// The Agent of one session on a fresh route, serving the terminal protocol
// with `terminal`.
struct TerminalAgent : StreamAgent<testagent::TerminalReport> {
  TerminalAgent(const RelayProcess& relay, Pairing& pairing, testagent::TerminalConfig terminal)
      : StreamAgent(relay, pairing, [terminal](const base::Context& ctx, testagent::Report& r, netio::Conn& stream) {
          // The terminal server is given the session id that the Agent recorded in its report.
          return testagent::ServeTerminal(ctx, stream, r.session_id, terminal);
        }) {}
};

// The shell and exec tests share the fixture's relay; each test makes its own pairing and Agent.
class ShellExec : public SharedRelay {};

TEST_F(ShellExec, ExecCarriesInputOutputAndTheExitStatusAndIsAudited) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::TerminalConfig terminal;
  // The Agent writes the preamble to stderr and ends with exit code 3, which appears below as
  // ExitStatus{3, 0}.
  terminal.preamble_stderr = "warming up\n";
  terminal.exit_code = 3;
  TerminalAgent agent(*relay_, pairing, terminal);
  auto client = New(pairing.ConfigFor(*relay_, agent.route));
  ASSERT_TRUE(client);
  auto out = std::make_shared<StringWriter>(), err = std::make_shared<StringWriter>();
  // The input "hello\n" comes back as stdout, as it would for cat -.
  auto r = Exec(*client, base::Background(), {"cat", "-"}, std::make_shared<StringReader>("hello\n"), out, err);
  ASSERT_TRUE(r) << r.error().Text();
  testagent::Report seen = agent.Wait();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(agent.report->error, "");

  EXPECT_EQ(r->Status, (terminal::ExitStatus{3, 0}));
  EXPECT_EQ(r->Info.SessionID, seen.session_id);
  EXPECT_EQ(r->Info.StreamType, "shell");
  EXPECT_EQ(out->Text(), "hello\n");
  EXPECT_EQ(err->Text(), "warming up\n");
  // Exec takes the defaults of everything but its command.
  EXPECT_EQ(agent.report->request.Version, 2);
  EXPECT_EQ(agent.report->request.Mode, "exec");
  EXPECT_EQ(agent.report->request.Command, (std::vector<std::string>{"cat", "-"}));
  EXPECT_EQ(agent.report->request.Rows, 24u);
  EXPECT_EQ(agent.report->request.Cols, 80u);
  EXPECT_EQ(agent.report->input, "hello\n");
  // The client sent its input, then eof once stdin ran out, then acknowledged the exit.
  EXPECT_EQ(agent.report->types, (std::vector<std::string>{"input", "eof", "exit-ack"}));

  auto entries = auditEntries(pairing);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(results(entries), (std::vector<std::string>{"started/", "exited/"}));
  for (const auto& e : entries) {
    // A non-empty Command makes the audit type exec; a shell records no request id, and records
    // written with 0 bytes carry no bytes field.
    EXPECT_EQ(e["type"], "exec");
    EXPECT_EQ(e["session_id"], seen.session_id);
    EXPECT_FALSE(e.contains("request_id"));
    EXPECT_EQ(e["actor_subject"], "admin-1");
    EXPECT_EQ(e["agent_subject"], "agent-1");
    EXPECT_EQ(e["agent_instance"], pairing.agent().bundle.DeviceInstanceID);
    EXPECT_EQ(e["authorization_kind"], "direct-pairing");
    EXPECT_EQ(e["authorization_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(e["issuer_subject"], "admin-1");
    // The policy version is "direct:" followed by the authorization id and a number.
    EXPECT_THAT(e.value("policy_version", ""), MatchesRegex("direct:0123456789abcdef0123456789abcdef:[0-9]+"));
    EXPECT_FALSE(e.contains("bytes"));
  }
}

TEST_F(ShellExec, ShellCallsTheVerifiedCallbackBeforeTheCallersAndIsAuditedAsShell) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::TerminalConfig terminal;
  terminal.preamble_stdout = "$ ";
  TerminalAgent agent(*relay_, pairing, terminal);
  auto client = New(pairing.ConfigFor(*relay_, agent.route));
  ASSERT_TRUE(client);
  auto out = std::make_shared<StringWriter>();
  std::vector<std::string> calls;
  terminal::ClientOptions options;
  options.Stdin = std::make_shared<StringReader>("exit\n");
  options.Stdout = out;
  options.Stderr = std::make_shared<StringWriter>();
  // Not terminals: the shell is not interactive and needs no raw mode.
  options.InputTerminal = -1;
  options.OutputTerminal = -1;
  // Shell wraps this OnAccept so that the verified callback runs first with the session info, and
  // then this one.
  options.OnAccept = [&] { calls.push_back("accept"); };
  session::Info verified;
  auto r = Shell(
      *client, base::Background(),
      [&](const session::Info& info) {
        verified = info;
        calls.push_back("verified");
      },
      options);
  ASSERT_TRUE(r) << r.error().Text();
  agent.Wait();
  EXPECT_EQ(calls, (std::vector<std::string>{"verified", "accept"}));
  EXPECT_EQ(verified.SessionID, r->Info.SessionID);
  EXPECT_EQ(r->Status, (terminal::ExitStatus{0, 0}));
  // The Agent's "$ " preamble, followed by the typed input as it came back.
  EXPECT_EQ(out->Text(), "$ exit\n");
  // Without a Command the request stays at version 1.
  EXPECT_EQ(agent.report->request.Version, 1);
  auto entries = auditEntries(pairing);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["type"], "shell");
  EXPECT_EQ(results(entries), (std::vector<std::string>{"started/", "exited/"}));
}

TEST_F(ShellExec, FailuresAreAuditedWithTheirReason) {
  ASSERT_NE(relay_, nullptr);
  struct Case {
    std::string name;
    testagent::TerminalFaults faults;
    bool cancel;        // the caller ends its context once the Agent accepted
    std::string error;  // the start of the error
    std::string reason;
  };
  testagent::TerminalFaults refuse;
  refuse.refuse = true;
  refuse.reason_code = "busy";
  testagent::TerminalFaults duplicate;
  duplicate.duplicate_exit = true;
  testagent::TerminalFaults never;
  never.never_confirm = true;
  // The refusal and the duplicate exit fail while the context is still live, so their reason is
  // session-failed; the never-confirmed case ends only when the canceller cancels 300 ms after the
  // Agent accepted, so the context is over and the reason is client-canceled.
  const std::vector<Case> cases = {
      {"refused", refuse, false, "shell request denied: busy", "session-failed"},
      {"duplicate exit", duplicate, false, "received duplicate exec exit", "session-failed"},
      {"never confirmed, until the caller gives up", never, true, "read shell stream: ", "client-canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pairing pairing;
    testagent::TerminalConfig terminal;
    terminal.faults = tc.faults;
    TerminalAgent agent(*relay_, pairing, terminal);
    auto client = New(pairing.ConfigFor(*relay_, agent.route));
    ASSERT_TRUE(client);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceller;
    terminal::ClientOptions options;
    options.Stdin = std::make_shared<StringReader>("");
    options.Stdout = std::make_shared<StringWriter>();
    options.Stderr = std::make_shared<StringWriter>();
    options.Command = {"true"};
    if (tc.cancel)
      options.OnAccept = [&, cancel = cancel] {
        canceller = std::thread([cancel] {
          std::this_thread::sleep_for(300ms);
          cancel();
        });
      };
    auto r = Shell(*client, ctx, nullptr, options);
    // The canceller is started inside Shell, so it can only be joined after Shell has returned;
    // cancel() then releases the context in every case.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(tc.error));
    if (tc.cancel) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
    }
    agent.Wait();
    EXPECT_EQ(results(auditEntries(pairing)), (std::vector<std::string>{"started/", "failed/" + tc.reason}));
  }
}

TEST_F(ShellExec, AnEmptyCommandFailsBeforeAnySession) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  auto client = New(pairing.ConfigFor(*relay_, uniqueRoute()));
  ASSERT_TRUE(client);
  const size_t upgrades = relay_->RequestLog().size();
  // Exec refuses the empty command by itself, so there is no relay request and no audit log.
  auto r = Exec(*client, base::Background(), {}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remote exec requires a command");
  EXPECT_EQ(relay_->RequestLog().size(), upgrades);
  EXPECT_FALSE(std::filesystem::exists(pairing.Join("audit.jsonl")));
}

TEST_F(ShellExec, AnAuditLogThatCannotBeOpenedStopsTheOperationBeforeItsRequest) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  // A directory where the log should be.
  ASSERT_TRUE(std::filesystem::create_directory(pairing.Join("audit.jsonl")));
  TerminalAgent agent(*relay_, pairing, {});
  auto client = New(pairing.ConfigFor(*relay_, agent.route));
  ASSERT_TRUE(client);
  auto r = Exec(*client, base::Background(), {"true"}, std::make_shared<StringReader>(""),
                std::make_shared<StringWriter>(), std::make_shared<StringWriter>());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("audit"));
  agent.Wait();
  // The session was opened and closed again; no open request was sent.
  EXPECT_THAT(agent.report->error, HasSubstr("open request"));
  EXPECT_TRUE(agent.report->types.empty());
}

TEST_F(ShellExec, AFailedFinalRecordIsJoinedAfterTheOperationsOwnError) {
  ASSERT_NE(relay_, nullptr);
  for (bool fail_operation : {false, true}) {
    SCOPED_TRACE(fail_operation ? "failed operation" : "successful operation");
    Pairing pairing;
    testagent::TerminalConfig terminal;
    terminal.faults.duplicate_exit = fail_operation;
    TerminalAgent agent(*relay_, pairing, terminal);
    auto client = New(pairing.ConfigFor(*relay_, agent.route));
    ASSERT_TRUE(client);
    terminal::ClientOptions options;
    options.Stdin = std::make_shared<StringReader>("");
    options.Stdout = std::make_shared<StringWriter>();
    options.Stderr = std::make_shared<StringWriter>();
    options.Command = {"true"};
    // Damage the log between the two records: the final one must fail.
    options.OnAccept = [&] { std::ofstream(pairing.Join("audit.jsonl"), std::ios::app) << "garbage\n"; };
    auto r = Shell(*client, base::Background(), nullptr, options);
    ASSERT_FALSE(r);
    agent.Wait();
    const std::string text = r.error().Text();
    const base::Error& err = r.error();
    if (fail_operation) {
      // A failed operation joins two errors, the operation's first and the record's second, and
      // the error text puts them on two lines.
      ASSERT_EQ(err.Joined().size(), 2u) << text;
      EXPECT_EQ(err.Joined()[0].Text(), "received duplicate exec exit");
      EXPECT_EQ(text, "received duplicate exec exit\n" + err.Joined()[1].Text());
    } else {
      // On success the error is the failed record's alone, with nothing from the terminal protocol
      // in it.
      EXPECT_TRUE(err.Joined().empty()) << text;
      EXPECT_EQ(text.find("exec exit"), std::string::npos) << text;
    }
  }
}

// The broker road in this process: the broker serves its socket in a
// thread with the real opener (the admin client's own Open).
class BrokerRoad : public ShellExec {
 protected:
  void SetUp() override {
    // The socket lives in the fixture's temp dir; ctx_ and stop_ control how long the broker
    // serves.
    socket_ = dir_.Join("core.sock");
    std::tie(ctx_, stop_) = base::WithCancel(base::Background());
    BrokerHooks hooks;
    hooks.enforcement = []() -> Result<bool> { return false; };
    broker_ = std::thread([this, hooks] { served_ = ServeBroker(ctx_, socket_, hooks); });
    // Up to 500 polls of 10 ms each, which gives the broker about 5 s to create its socket.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    // Cancelling ctx_ ends ServeBroker, whose status must be ok once its thread has been joined.
    stop_();
    broker_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
  }
  // A copy of the config that routes the client through this broker's socket.
  Config brokered(Config c) const {
    c.BrokerSocket = socket_;
    return c;
  }

  base::TestTempDir dir_;
  std::string socket_;
  base::Context ctx_;
  base::CancelFunc stop_;
  std::thread broker_;
  Status served_;
};

TEST_F(BrokerRoad, ExecRunsEndToEndThroughTheBroker) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::TerminalConfig terminal;
  terminal.exit_code = 7;
  TerminalAgent agent(*relay_, pairing, terminal);
  auto client = New(brokered(pairing.ConfigFor(*relay_, agent.route)));
  ASSERT_TRUE(client);
  auto out = std::make_shared<StringWriter>();
  auto r = Exec(*client, base::Background(), {"echo"}, std::make_shared<StringReader>("through the broker"), out,
                std::make_shared<StringWriter>());
  ASSERT_TRUE(r) << r.error().Text();
  // The broker ran the command on a logical stream of a pooled parent,
  // which it counts; the parent ends when the broker stops and closes its
  // pool.
  auto parents = BrokerControl(base::Background(), socket_, "status");
  ASSERT_TRUE(parents) << parents.error().Text();
  EXPECT_EQ(*parents, 1);
  stop_();
  testagent::Report seen = agent.Wait();
  EXPECT_EQ(seen.error, "");
  EXPECT_TRUE(seen.multiplexed);
  EXPECT_EQ(seen.logical_streams, 1);
  EXPECT_EQ(r->Status, (terminal::ExitStatus{7, 0}));
  EXPECT_EQ(out->Text(), "through the broker");
  // The result's ParentSessionID is the Agent's session, while the audit records carry the logical
  // stream's own SessionID.
  EXPECT_EQ(r->Info.ParentSessionID, seen.session_id);
  EXPECT_EQ(r->Info.Transport, "relay-wss");
  EXPECT_EQ(r->Info.PathState, "relay");
  EXPECT_EQ(agent.report->types, (std::vector<std::string>{"input", "eof", "exit-ack"}));
  // The command process records; the broker records nothing of its own.
  auto entries = auditEntries(pairing);
  EXPECT_EQ(results(entries), (std::vector<std::string>{"started/", "exited/"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["session_id"], r->Info.SessionID);
}

TEST_F(BrokerRoad, TheCallersDeadlineEndsTheBrokeredStreamAsACancellation) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::TerminalConfig terminal;
  terminal.faults.never_confirm = true;
  TerminalAgent agent(*relay_, pairing, terminal);
  auto client = New(brokered(pairing.ConfigFor(*relay_, agent.route)));
  ASSERT_TRUE(client);
  // The broker ends the stream at the request's deadline, which is the
  // caller's: whichever side notices first, the caller's context is over.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3s);
  auto r = Exec(*client, ctx, {"true"}, std::make_shared<StringReader>(""), std::make_shared<StringWriter>(),
                std::make_shared<StringWriter>());
  cancel();
  ASSERT_FALSE(r);
  // Whichever side ends the stream, the error is the deadline's, and contextOver in Shell makes
  // the reason client-canceled.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Text();
  stop_();  // the pooled parent ends with the broker
  agent.Wait();
  EXPECT_EQ(results(auditEntries(pairing)), (std::vector<std::string>{"started/", "failed/client-canceled"}));
}

TEST_F(BrokerRoad, TheBrokersFailureArrivesAsItsText) {
  ASSERT_NE(relay_, nullptr);
  state::Permission no_shell = fullPermission();
  // With a pairing that lacks shell permission, the broker refuses the open, and its text reaches
  // the caller unchanged.
  no_shell.Shell = false;
  Pairing pairing(no_shell);
  auto client = New(brokered(pairing.ConfigFor(*relay_, uniqueRoute())));
  ASSERT_TRUE(client);
  auto s = client->Open(base::Background(), "shell");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "paired Agent does not authorize shell");
  auto r = Exec(*client, base::Background(), {"true"}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "paired Agent does not authorize shell");
  // Shell fails at Open, before any audit writer is created, so no log exists.
  EXPECT_FALSE(std::filesystem::exists(pairing.Join("audit.jsonl")));
}

TEST(BrokerSocketChecks, AMissingSocketFailsWithThePathCheck) {
  Pairing pairing;
  Config c = pairing.LocalConfig();
  base::TestTempDir dir;
  // No broker runs here, and the socket path in a fresh temp dir does not exist.
  c.BrokerSocket = dir.Join("core.sock");
  auto s = New(c)->Open(base::Background(), "shell");
  ASSERT_FALSE(s);
  // The error is the lstat text from the path check, since the missing socket leaves nothing to
  // connect to.
  EXPECT_EQ(s.error().Text(), "lstat " + c.BrokerSocket + ": no such file or directory");
}

}  // namespace
}  // namespace brantel::admincore
