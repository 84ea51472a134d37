// Reachability as a user checks it: devices, inspect, diagnose and soak run
// by the real brantel executable in a private home with the file key
// store, through the Core broker (devices, inspect) or on explicit relay
// settings (diagnose, soak), over the Node test relay to the test Agent
// program.
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using nlohmann::json;

// Session profile that brantel reports once a device has been verified over a live session;
// listings without verification show kPairingProfile instead.
const std::string kProfile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
const std::string kPairingProfile = "brantel-v1-x25519mlkem768-ed25519";
// Regex for a whole-second UTC timestamp such as 2024-01-02T03:04:05Z; soak records use their own
// pattern because they may carry fractional seconds.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
const std::string kNoProfile = "no matching local connection profile for paired identity";

// std::regex_match succeeds only if the whole text matches, so patterns need no anchors; the regex
// is compiled again on every call.
bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

// Splits output into lines, dropping a trailing CR from each and skipping empty lines, so a final
// newline adds no entry and "a\n\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One Admin ("alice") paired with agent-1, which the desktop configuration
// names, and agent-2, which it does not, set up once for the suite (no test
// changes the pairings); each test starts the test Agent program for
// agent-1 on route-1 as it needs and leaves no broker behind.
class ReachabilityTest : public ::testing::Test {
 protected:
  // Runs once before the suite. A failed ASSERT here only returns from this function, so instance_
  // is assigned last and each test's SetUp checks it instead.
  static void SetUpTestSuite() {
    home_ = new TempHome();
    auto relay = testpeers::RelayProcess::Start();
    ASSERT_TRUE(relay) << relay.error().Text();
    // The relay is released into a raw static pointer that TearDownTestSuite deletes, so it
    // outlives every test in the suite.
    relay_ = relay->release();
    ASSERT_EQ(admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
    RunResult exported = admin({"identity", "export", "--out", path("admin.bundle")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // pair returns the Agent's instance; an empty string means the pairing failed.
    const std::string instance = pair("agent-1");
    ASSERT_FALSE(instance.empty());
    ASSERT_FALSE(pair("agent-2").empty());
    // The token file has a trailing newline, and both the desktop configuration and relayCommand
    // point at it.
    home_->WriteFile("token", relay_->Token() + "\n");
    // Only agent-1 gets a connection on route-1, so verifying agent-2 fails with kNoProfile while
    // agent-2 still lists as paired.
    home_->WriteFile(".config/brantel/desktop/config.json",
                     R"({"state_path": ")" + path("admin/state.json") + R"(", "key_dir": ")" + path("admin/keys") +
                         R"(", "key_store": "file", "connections": [{"subject": "agent-1", "instance": ")" +
                         instance + R"(", "relay_url": ")" + relay_->URL() +
                         R"(", "route": "route-1", "token_file": ")" + path("token") + R"(", "relay_ca": ")" +
                         relay_->CAFile() + R"("}]})");
    instance_ = instance;
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  // Fails each test early when SetUpTestSuite stopped before setting instance_.
  void SetUp() override { ASSERT_FALSE(instance_.empty()) << "the suite's setup failed"; }
  void TearDown() override {
    // Stops any broker that devices or inspect started, then the Agent, so no test inherits
    // another's processes.
    StopBrokers(*home_);
    if (agent_) agent_->Stop();
  }

  static std::string path(const std::string& name) { return home_->Path() + "/" + name; }
  static RunResult run(const Words& args) { return RunBrantel(args, home_->Env()); }
  static Words localFlags(const std::string& who = "admin") {
    // Local flags for `who`, each under that name in the private home: "admin" gives
    // admin/state.json and admin/keys with the file key store.
    return {"--state", path(who + "/state.json"), "--key-dir", path(who + "/keys"), "--key-store", "file"};
  }
  // brantel with the local flags of `who` after the sub-command word.
  static RunResult admin(Words words, const std::string& who = "admin") {
    const Words local = localFlags(who);
    words.insert(words.begin() + 2, local.begin(), local.end());
    return run(words);
  }
  static std::string pair(const std::string& name) {
    // Each name gets its own Agent directory under the home, for example agent-1 or agent-2.
    return PairTestAgent([](Words w) { return admin(std::move(w)); }, path(name), name, {});
  }

  // The explicit relay settings of agent-1 on `route`, after the command
  // word and before `extra`.
  Words relayCommand(const std::string& command, const std::string& route, const Words& extra) {
    Words args = {command};
    const Words local = localFlags();
    args.insert(args.end(), local.begin(), local.end());
    args.insert(args.end(), {"--relay", relay_->URL(), "--route", route, "--token-file", path("token"), "--relay-ca",
                             relay_->CAFile(), "--agent-subject", "agent-1", "--agent-instance", instance_});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Any running Agent is stopped first, so only the new one, started with `switches`, serves
  // route-1.
  testagent::AgentProcess& startAgent(const Words& switches = {}) {
    if (agent_) agent_->Stop();
    agent_ = StartRelayAgent(path("agent-1"), path("admin.bundle"),
                             {relay_->URL(), relay_->CAFile(), "route-1", path("token")}, switches);
    return *agent_;
  }

  // Regex for inspect's verified text line; the session is 32 hex digits and checked is a kTime
  // stamp.
  std::string verifiedLine() const {
    return "agent=agent-1 instance=" + instance_ + " online=true verified=true session=[0-9a-f]{32} "
           "curve=X25519MLKEM768 profile=" + kProfile + " checked=" + kTime + "\n";
  }

  static inline TempHome* home_ = nullptr;
  static inline testpeers::RelayProcess* relay_ = nullptr;
  static inline std::string instance_;
  std::unique_ptr<testagent::AgentProcess> agent_;
};

TEST_F(ReachabilityTest, DevicesListsThePairingsAndVerifiesThemThroughTheBroker) {
  // Without --verify, no session is opened and each line shows the pairing profile.
  RunResult listed = run({"devices"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto plain = lines(listed.out);
  // Exactly one line for each pairing, agent-1 first and then agent-2.
  ASSERT_EQ(plain.size(), 2u) << listed.out;
  EXPECT_EQ(plain[0], "agent=agent-1 instance=" + instance_ + " status=paired profile=" + kPairingProfile +
                          " shell=false file_roots=0 exact_tcp_targets=0");
  EXPECT_TRUE(plain[1].starts_with("agent=agent-2 ")) << plain[1];

  startAgent();
  RunResult verified = run({"devices", "--verify"});
  ASSERT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  const auto text = lines(verified.out);
  ASSERT_EQ(text.size(), 2u) << verified.out;
  // With --verify and the Agent running, agent-1's profile changes to kProfile and the line gains
  // online, verified and checked fields.
  EXPECT_TRUE(matches(text[0], "agent=agent-1 instance=" + instance_ + " status=paired profile=" + kProfile +
                                   " shell=false file_roots=0 exact_tcp_targets=0 online=true verified=true checked=" +
                                   kTime))
      << text[0];
  // agent-2 has no connection profile, so it is neither online nor verified; the error is quoted
  // at the end while the exit code stays 0.
  EXPECT_TRUE(matches(text[1], "agent=agent-2 instance=\\S+ status=paired profile=" + kPairingProfile +
                                   " shell=false file_roots=0 exact_tcp_targets=0 online=false verified=false checked=" +
                                   kTime + " error=\"" + kNoProfile + "\""))
      << text[1];

  RunResult machine = run({"devices", "--verify", "--json"});
  ASSERT_EQ(machine.exitCode, 0) << machine.err;
  const json envelope = json::parse(machine.out);
  EXPECT_EQ(envelope["schema"], "brantel.cli/v1");
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["operation"], "devices");
  // The devices envelope has no "device" key because it covers every pairing.
  EXPECT_FALSE(envelope.contains("device"));
  ASSERT_EQ(envelope["result"].size(), 2u);
  const json& one = envelope["result"][0];
  EXPECT_EQ(one["subject"], "agent-1");
  EXPECT_EQ(one["online"], true);
  EXPECT_EQ(one["verified"], true);
  EXPECT_EQ(one["transport"], "relay-wss");
  EXPECT_EQ(one["path_state"], "relay") << "a pooled session through the broker";
  EXPECT_TRUE(matches(one["parent_session_id"], "[0-9a-f]{32}")) << one.dump();
  EXPECT_TRUE(matches(one["session_id"], "[0-9a-f]{32}")) << one.dump();
  // A pooled session through the broker has its own id, which differs from the parent session it
  // rides on.
  EXPECT_NE(one["session_id"], one["parent_session_id"]);
  EXPECT_GT(one["endpoint_rtt_ms"].get<double>(), 0);
  EXPECT_EQ(one["curve"], "X25519MLKEM768");
  EXPECT_FALSE(one.contains("last_error"));
  const json& two = envelope["result"][1];
  EXPECT_EQ(two["subject"], "agent-2");
  EXPECT_EQ(two["online"], false);
  EXPECT_EQ(two["last_error"], kNoProfile);
  EXPECT_TRUE(matches(two["checked_at"], kTime));
  EXPECT_FALSE(two.contains("session_id"));
  EXPECT_EQ(two["profile"], kPairingProfile);

  // Each of these must fail with exit code 64: a zero timeout, one above five minutes, an extra
  // word, and --help.
  for (const Words& bad : {Words{"devices", "--timeout", "0"}, Words{"devices", "--timeout", "6m"},
                           Words{"devices", "extra"}, Words{"devices", "--help"}}) {
    RunResult r = run(bad);
    EXPECT_EQ(r.exitCode, 64) << bad.back() << ": " << r.err;
  }
  // Five minutes is the largest accepted timeout.
  EXPECT_EQ(run({"devices", "--timeout", "5m"}).exitCode, 0);
}

TEST_F(ReachabilityTest, DevicesWithoutPairingsPrintNothingOrAnEmptyList) {
  // bob is a separate identity with its own state and keys and no pairings.
  ASSERT_EQ(admin({"identity", "init", "--subject", "bob"}, "bob").exitCode, 0);
  const std::string config = home_->WriteFile("bob.json", R"({"state_path": ")" + path("bob/state.json") +
                                                             R"(", "key_dir": ")" + path("bob/keys") +
                                                             R"(", "key_store": "file"})");
  for (const Words& args : {Words{"devices", "--config", config}, Words{"devices", "--verify", "--config", config}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  RunResult machine = run({"devices", "--json", "--config", config});
  EXPECT_EQ(machine.exitCode, 0) << machine.err;
  EXPECT_EQ(machine.out, "{\"schema\":\"brantel.cli/v1\",\"ok\":true,\"operation\":\"devices\",\"result\":[]}\n");
  // With no pairings, even --verify starts no broker.
  EXPECT_TRUE(BrokerSockets(*home_).empty()) << "no verification, no broker";
}

TEST_F(ReachabilityTest, InspectReportsTheSessionInTextJSONAndWithTiming) {
  startAgent();
  RunResult text = run({"inspect", "agent-1"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(matches(text.out, verifiedLine())) << text.out;
  EXPECT_EQ(text.err, "");

  RunResult machine = run({"inspect", "agent-1", "--json"});
  ASSERT_EQ(machine.exitCode, 0) << machine.err;
  const json envelope = json::parse(machine.out);
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["operation"], "inspect");
  EXPECT_EQ(envelope["device"], (json{{"subject", "agent-1"}, {"instance", instance_}}));
  EXPECT_EQ(envelope["result"]["verified"], true);
  EXPECT_EQ(envelope["result"]["transport"], "relay-wss");
  EXPECT_FALSE(envelope.contains("error"));

  RunResult timed = run({"inspect", "agent-1", "--timing"});
  ASSERT_EQ(timed.exitCode, 0) << timed.err;
  EXPECT_TRUE(matches(timed.out, verifiedLine())) << timed.out;
  // The timing line goes to standard error, with four spaces before a duration in seconds or
  // milliseconds.
  EXPECT_TRUE(matches(timed.err, "brantel timing operation-total {4}[0-9.]+m?s\n")) << timed.err;

  RunResult flag_first = run({"inspect", "-x"});
  EXPECT_EQ(flag_first.exitCode, 64);
  EXPECT_EQ(flag_first.err,
            "brantel: usage: brantel inspect DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION]\n");
  RunResult bad_timeout = run({"inspect", "agent-1", "--timeout", "6m"});
  EXPECT_EQ(bad_timeout.exitCode, 64);
  EXPECT_EQ(bad_timeout.err, "brantel: inspect accepts one device and a timeout between zero and five minutes\n");
}

TEST_F(ReachabilityTest, InspectOfAStoppedAgentExitsUnavailableWithoutAnErrorLine) {
  startAgent();
  // The Agent is verified once while it is up, so the failure that follows comes from stopping it.
  ASSERT_EQ(run({"inspect", "agent-1"}).exitCode, 0);
  agent_->Stop();

  // A 2s timeout keeps the failing verification short.
  RunResult text = run({"inspect", "agent-1", "--timeout", "2s"});
  EXPECT_EQ(text.exitCode, 69);
  // online may be either value after the Agent stops; only verified=false is fixed.
  EXPECT_TRUE(matches(text.out, "agent=agent-1 instance=" + instance_ + " online=(true|false) verified=false .*\n"))
      << text.out;
  const auto err = lines(text.err);
  ASSERT_EQ(err.size(), 1u) << text.err;
  // Exit 69 comes with the verification's own error line alone; no second "brantel:" line is
  // added.
  EXPECT_FALSE(err[0].starts_with("brantel:")) << "the verification's error alone: " << err[0];

  RunResult machine = run({"inspect", "agent-1", "--json", "--timeout", "2s"});
  EXPECT_EQ(machine.exitCode, 69);
  // In JSON mode nothing goes to standard error; the failure is carried in the envelope with
  // retryable set.
  EXPECT_EQ(machine.err, "");
  const json envelope = json::parse(machine.out);
  EXPECT_EQ(envelope["ok"], false);
  EXPECT_EQ(envelope["result"]["verified"], false);
  EXPECT_FALSE(envelope["result"]["last_error"].get<std::string>().empty());
  EXPECT_EQ(envelope["error"], (json{{"category", "transport"},
                                     {"code", "device_unavailable"},
                                     {"message", "device verification failed"},
                                     {"retryable", true}}));
}

TEST_F(ReachabilityTest, DiagnoseVerifiesOnceOnAFreshRelaySession) {
  auto& agent = startAgent();
  RunResult healthy = run(relayCommand("diagnose", "route-1", {"--timeout", "60s"}));
  ASSERT_EQ(healthy.exitCode, 0) << healthy.err;
  EXPECT_TRUE(matches(healthy.out, "verified session=[0-9a-f]{32} curve=X25519MLKEM768 profile=" + kProfile + "\n"))
      << healthy.out;
  EXPECT_EQ(healthy.err, "");
  auto served = agent.Next("session");
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["diagnostic"], "reachability");
  // An empty parent id shows that diagnose opens its own session instead of a pooled one.
  EXPECT_EQ((*served)["parent_session_id"], "") << "not pooled";
  // "verified session=" is 17 characters, so the 32 hex digits that follow are the session id the
  // Agent recorded.
  EXPECT_EQ(healthy.out.substr(17, 32), (*served)["session_id"]);
  EXPECT_TRUE(BrokerSockets(*home_).empty()) << "no broker on explicit relay settings";

  // No Agent serves route "nobody-here", so verification fails within the 2s timeout with exit 1
  // and nothing on standard output.
  RunResult unreachable = run(relayCommand("diagnose", "nobody-here", {"--timeout", "2s"}));
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_TRUE(unreachable.err.starts_with("brantel: verification failed: ")) << unreachable.err;

  // Only --relay is given, so the missing --route and --token-file are refused before any
  // connection.
  RunResult missing = run({"diagnose", "--relay", relay_->URL()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "brantel: --relay, --route, and --token-file are required\n");
}

TEST_F(ReachabilityTest, DiagnoseRetriesADroppedChallengeAndRefusesAWrongEcho) {
  // The Agent drops the first diagnostic challenge, so diagnose needs a second session to succeed.
  auto& dropping = startAgent({"--diagnostic-drop", "1"});
  RunResult retried = run(relayCommand("diagnose", "route-1", {"--timeout", "60s"}));
  ASSERT_EQ(retried.exitCode, 0) << retried.err;
  auto first = dropping.Next("session");
  auto second = dropping.Next("session");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["error"], "dropped diagnostic challenge");
  EXPECT_EQ((*second)["error"], "");
  // Checks that the printed session is the one from the attempt that succeeded.
  EXPECT_EQ(retried.out.substr(17, 32), (*second)["session_id"]) << "the last attempt's session";

  // Replaces the dropping Agent with one that echoes the wrong challenge, which diagnose must
  // refuse with exit 1.
  startAgent({"--diagnostic-wrong-echo"});
  RunResult wrong = run(relayCommand("diagnose", "route-1", {"--timeout", "60s"}));
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "brantel: verification failed: diagnostic response challenge mismatch\n");
}

TEST_F(ReachabilityTest, SoakOfThreeSecondsAtOneSecondVerifiesEveryAttempt) {
  startAgent();
  RunResult soak = run(relayCommand("soak", "route-1", {"--duration", "3s", "--interval", "1s"}));
  ASSERT_EQ(soak.exitCode, 0) << soak.err;
  EXPECT_EQ(soak.err, "");
  // How many attempts fit depends on how long each takes (a slow machine
  // may fit only one into the 3 s); each of them must verify.
  const auto out = lines(soak.out);
  // At least one verification line plus the summary line.
  ASSERT_GE(out.size(), 2u) << soak.out;
  std::set<std::string> sessions;
  // Skips the last line, the summary; attempts are numbered from 1, so line i carries attempt i +
  // 1.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const json r = json::parse(out[i]);
    EXPECT_EQ(r["type"], "verification");
    EXPECT_EQ(r["attempt"], i + 1);
    EXPECT_EQ(r["verified"], true) << out[i];
    // Unlike kTime, this allows fractional seconds, but only without trailing zeros: 05.5Z matches
    // and 05.50Z does not.
    EXPECT_TRUE(matches(r["time"], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")) << out[i];
    EXPECT_EQ(r["profile"], kProfile);
    sessions.insert(r["session_id"].get<std::string>());
  }
  const size_t attempts = out.size() - 1;
  // The set of session ids is as large as the number of attempts only if no id repeats.
  EXPECT_EQ(sessions.size(), attempts) << "a fresh session each time";
  EXPECT_EQ(out.back(), R"({"type":"summary","completed":true,"attempts":)" + std::to_string(attempts) +
                            R"(,"verified":)" + std::to_string(attempts) +
                            R"(,"failures":0,"duplicate_sessions":0})");
}

TEST_F(ReachabilityTest, SoakAgainstAnAgentThatIsDownFailsEveryAttempt) {
  // No Agent is on this route; a 1s connect timeout lets attempts fail within the 2s duration.
  RunResult soak = run(relayCommand("soak", "nobody-here",
                                    {"--duration", "2s", "--interval", "1s", "--connect-timeout", "1s"}));
  EXPECT_EQ(soak.exitCode, 1);
  const auto out = lines(soak.out);
  ASSERT_GE(out.size(), 2u) << soak.out;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const json r = json::parse(out[i]);
    EXPECT_EQ(r["verified"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
  }
  const json summary = json::parse(out.back());
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["completed"], true);
  // Every attempt failed, and the summary still reports completed=true because the duration ran
  // out.
  EXPECT_EQ(summary["failures"], summary["attempts"]);
  EXPECT_EQ(summary["attempts"], out.size() - 1);
  EXPECT_EQ(soak.err, "brantel: soak completed with " + std::to_string(out.size() - 1) +
                          " failures and 0 duplicate sessions\n");
}

TEST_F(ReachabilityTest, SIGINTEndsASoakWithAnIncompleteSummary) {
  startAgent();
  // A one-hour duration and interval allow exactly one attempt before SIGINT, and the pty shows
  // output as it appears.
  PtyProcess soak(BrantelBinary(), relayCommand("soak", "route-1", {"--duration", "1h", "--interval", "1h"}),
                  home_->Env());
  // Waits up to 60s for the first verification record before sending the signal.
  ASSERT_TRUE(soak.WaitScreen("\"type\":\"verification\"", 60s)) << soak.Screen() << soak.Stderr();
  soak.Signal(SIGINT);
  auto status = soak.Wait(60s);
  ASSERT_TRUE(status);
  // An interrupted soak exits 1 even though every attempt it made was verified.
  EXPECT_EQ(*status, 1);
  const auto out = lines(soak.Screen());
  ASSERT_EQ(out.size(), 2u) << soak.Screen();
  EXPECT_EQ(json::parse(out[0])["verified"], true);
  // completed=false marks that SIGINT cut the soak short after its single attempt.
  EXPECT_EQ(out[1], R"({"type":"summary","completed":false,"attempts":1,"verified":1,"failures":0,"duplicate_sessions":0})");
  EXPECT_EQ(soak.Stderr(), "brantel: soak interrupted before the observation duration completed\n");
}

TEST_F(ReachabilityTest, SoakAndDiagnoseRefuseBadLimitsWithTheirUsage) {
  struct Case {
    Words args;
    std::string error;
  };
  // The route "r" never matters here: each limit is refused before any connection, with exit 1 and
  // nothing on standard output.
  for (const Case& c : std::vector<Case>{
           {relayCommand("soak", "r", {"--duration", "0"}), "--duration must be between zero and 7d"},
           {relayCommand("soak", "r", {"--duration", "169h"}), "--duration must be between zero and 7d"},
           {relayCommand("soak", "r", {"--interval", "500ms"}), "--interval must be between 1s and 1h"},
           {relayCommand("soak", "r", {"--interval", "2h"}), "--interval must be between 1s and 1h"},
           {relayCommand("diagnose", "r", {"--timeout", "0s"}), "--timeout must be positive"},
           {relayCommand("diagnose", "r", {"--timeout", "6m"}), "connect timeout must be between zero and five minutes"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_EQ(r.err, "brantel: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The upper limits themselves pass (the missing relay settings fail next).
  RunResult longest = run({"soak", "--duration", "168h", "--interval", "1h"});
  EXPECT_EQ(longest.err, "brantel: --relay, --route, --token-file, and a positive --connect-timeout are required\n");
  RunResult unknown = run({"soak", "--bogus"});
  EXPECT_EQ(unknown.exitCode, 1);
  // An unknown flag prints the flag parser's message and the usage, then repeats the message as a
  // brantel line.
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -bogus\nUsage of soak:\n")) << unknown.err;
  EXPECT_TRUE(unknown.err.ends_with("brantel: flag provided but not defined: -bogus\n")) << unknown.err;
}

}  // namespace
}  // namespace brantel::e2e
