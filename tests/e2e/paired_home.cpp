/*
 * Implements the fixture's helpers, which all drive the real brantel executable in the private
 * home through run(). SetUpAdmin starts the relay and creates alice's identity, bundle and token
 * file. admin() splices one identity's state file, key directory and file key store into each
 * command line, and pair and delegate chain several such commands. connection and desktopConfig
 * build JSON text from the relay's URL and CA file and the token path. SetUpAdmin must succeed
 * before any helper that reads relay_, and agent_ holds at most one Agent process at a time.
 */
#include "tests/e2e/paired_home.h"

#include <fstream>
#include <stdexcept>

#include "tests/e2e/broker_guard.h"

namespace brantel::e2e {

void PairedHomeTest::SetUpAdmin() {
  auto relay = testpeers::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().Text();
  // relay_ is set only after the assertion, because ASSERT_TRUE returns from this void function on
  // failure; relay_ then stays null, and TearDown checks for that.
  relay_ = std::move(*relay);
  RunResult init = admin({"identity", "init", "--subject", "alice"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  RunResult exported = admin({"identity", "export", "--out", path("admin.bundle")});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  // The token file is what connection() and agentRelay() name as token_file.
  writeToken(relay_->Token());
}

void PairedHomeTest::TearDown() {
  // The broker outlives every command by design: stop it here.
  StopBrokers(home_);
  if (agent_) agent_->Stop();
  if (relay_) relay_->Stop();
}

RunResult PairedHomeTest::admin(Words words, const std::string& who) {
  // Inserts after the two sub-command words, so words needs at least two elements. For example,
  // identity init --subject alice becomes identity init --state <home>/admin/state.json --key-dir
  // <home>/admin/keys --key-store file --subject alice.
  words.insert(words.begin() + 2,
               {"--state", path(who + "/state.json"), "--key-dir", path(who + "/keys"), "--key-store", "file"});
  return run(words);
}

std::string PairedHomeTest::pair(const std::string& name, const Words& grants) {
  // Every pairing command runs with alice's ("admin") state.
  return PairTestAgent([this](Words w) { return admin(std::move(w)); }, path(name), name, grants);
}

std::string PairedHomeTest::delegate(const std::string& who, const std::string& instance, const Words& permissions) {
  const std::string bundle = path(who + ".bundle"), grant = path(who + ".grant");
  // The delegate's identity lives under its own directory `who`.
  RunResult init = admin({"identity", "init", "--subject", who}, who);
  EXPECT_EQ(init.exitCode, 0) << init.err;
  RunResult exported = admin({"identity", "export", "--out", bundle}, who);
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  Words words = {"authorization", "grant", "--delegate-bundle", bundle, "--agent-subject", "agent-1",
                 "--agent-instance", instance, "--out", grant};
  words.insert(words.end(), permissions.begin(), permissions.end());
  // The grant is issued with alice's state (the default `who`), while the steps before and after
  // use the delegate's state.
  RunResult granted = admin(words);
  EXPECT_EQ(granted.exitCode, 0) << granted.err;
  RunResult installed = admin({"authorization", "install", "--grant", grant}, who);
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  // EXPECT_EQ does not stop the test, so the results are checked again here and "" is returned if
  // any step failed.
  const bool ok = init.exitCode == 0 && exported.exitCode == 0 && granted.exitCode == 0 && installed.exitCode == 0;
  return ok ? grant : "";
}

std::string PairedHomeTest::connection(const std::string& subject, const std::string& instance,
                                       const std::string& route, const std::string& extra) const {
  // Values are pasted in without JSON escaping, so they must contain no quote or backslash;
  // `extra` goes just before the closing brace and so must begin with ", ".
  return R"({"subject": ")" + subject + R"(", "instance": ")" + instance + R"(", "relay_url": ")" + relay_->URL() +
         R"(", "route": ")" + route + R"(", "token_file": ")" + path("token") + R"(", "relay_ca": ")" +
         relay_->CAFile() + "\"" + extra + "}";
}

std::string PairedHomeTest::desktopConfig(const std::vector<std::string>& connections, const std::string& who,
                                          const std::string& extra) const {
  std::string list;
  // Joins with ", ": {A, B} gives "A, B", and no connections gives an empty array.
  for (const auto& c : connections) list += (list.empty() ? "" : ", ") + c;
  // `extra` comes right after the opening brace and so must end with ", ".
  return "{" + extra + R"("state_path": ")" + path(who + "/state.json") + R"(", "key_dir": ")" + path(who + "/keys") +
         R"(", "key_store": "file", "connections": [)" + list + "]}";
}

testagent::AgentProcess& PairedHomeTest::startAgent(const Words& switches, const std::string& name,
                                                    const std::string& route) {
  // A running Agent is stopped first, so a second call restarts it instead of starting a second
  // one.
  if (agent_) agent_->Stop();
  agent_ = StartRelayAgent(path(name), path("admin.bundle"), agentRelay(route), switches);
  // StartRelayAgent has reported the failure; the exception ends the test.
  if (!agent_) throw std::runtime_error("the test Agent did not start");
  return *agent_;
}

std::vector<nlohmann::json> PairedHomeTest::auditEntries(const std::string& who) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path(who + "/audit.jsonl"));
  // Each line is parsed as one JSON value, and a malformed line throws. A missing file yields an
  // empty vector, because the first getline fails.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace brantel::e2e
