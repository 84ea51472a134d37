// Native SSH as a user meets it: ssh-config writing the managed OpenSSH
// configuration in a private home, with an Admin paired to a test Agent
// identity; then ssh on both roads and the system client through
// ssh-proxy, with the Core broker, the Node test relay and the test Agent
// in front of a private sshd on loopback.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/loopback_sshd.h"
#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char kOwnerOff[] = "owner_disabled: Owner access for Rereradori is disabled";

// A refused command line: nothing on standard output, the exit code and the
// error line (a regular expression when it starts with "~").
struct Refusal {
  std::string name;
  Words args;
  int exitCode;
  std::string err;
};
void expectRefusals(const std::vector<Refusal>& cases, const std::function<RunResult(const Words&)>& run) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.starts_with("~"))
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err.substr(1)))) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

class SSHConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
    agent1_ = PairTestAgent([this](Words w) { return admin(std::move(w)); }, path("agent-1"), "agent-1",
                            {"--tcp-target", "127.0.0.1:22"});
    ASSERT_FALSE(agent1_.empty());
    home_.WriteFile("token", std::string(40, 't') + "\n");
    writeConfig(R"(, "owner_enabled": true)");
  }
  // Commands that name a device start the Core broker.
  void TearDown() override { StopBrokers(home_); }

  std::string path(const std::string& name) const { return home_.Path() + "/" + name; }
  RunResult run(const Words& args) { return RunBrantel(args, home_.Env()); }
  RunResult admin(Words words) {
    words.insert(words.begin() + 2,
                 {"--state", path("admin/state.json"), "--key-dir", path("admin/keys"), "--key-store", "file"});
    return run(words);
  }
  virtual std::string relayFields() const {
    return R"("relay_url": "wss://relay.invalid/v1/connect", "route": "route-1", "token_file": ")" + path("token") +
           "\"";
  }
  std::string connection(const std::string& subject, const std::string& instance, const std::string& extra) const {
    return R"({"subject": ")" + subject + R"(", "instance": ")" + instance + R"(", )" + relayFields() + extra + "}";
  }
  // agent-1 with `agent_extra`, and closed-box whose Owner access is off;
  // `aliases` are the SSH name records.
  void writeConfig(const std::string& agent_extra, const std::string& aliases = "") {
    home_.WriteFile(".config/brantel/desktop/config.json",
                    R"({"state_path": ")" + path("admin/state.json") + R"(", "key_dir": ")" + path("admin/keys") +
                        R"(", "key_store": "file", )" + aliases + R"("connections": [)" +
                        connection("agent-1", agent1_, agent_extra) + ", " +
                        connection("closed-box", "closed-instance", "") + "]}");
  }

  TempHome home_;
  std::string agent1_;
};

TEST_F(SSHConfigTest, InstallListsTheNamesInTextAndJSON) {
  writeConfig(R"(, "owner_enabled": true)",
              R"("native_ssh_aliases": {")" + agent1_ + R"(": {"current": "build", "history": ["old-build"]}}, )");
  RunResult text = run({"ssh-config", "--install"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "build\tagent-1\t" + agent1_ + "\nunavailable\tclosed-box\t" + kOwnerOff + "\n");
  const std::string managed = home_.Path() + "/.ssh/brantel/config";
  EXPECT_EQ(readFile(home_.Path() + "/.ssh/config"), "Include \"" + managed + "\"\n");
  const std::string body = readFile(managed);
  EXPECT_NE(body.find("\nHost build\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nHost old-build\n"), std::string::npos) << body;
  EXPECT_NE(body.find(" ssh-proxy '" + agent1_ + "' --config '" + home_.DesktopConfigPath() + "' --binding '"),
            std::string::npos)
      << body;

  RunResult json = run({"ssh-config", "--install", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto j = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Words{"schema", "ok", "operation", "result"}));
  EXPECT_EQ(j["operation"], "ssh-config");
  EXPECT_EQ(j["result"]["config_path"], managed);
  const nlohmann::ordered_json closed = nlohmann::ordered_json::parse(
      R"({"subject": "closed-box", "instance": "closed-instance", "alias": "", "user": "root",
          "remote_shell": "posix", "available": false, "reason": ")" + std::string(kOwnerOff) + "\"}");
  ASSERT_EQ(j["result"]["entries"].size(), 2u);
  EXPECT_EQ(j["result"]["entries"][0],
            nlohmann::ordered_json::parse(R"({"subject": "agent-1", "instance": ")" + agent1_ +
                                          R"(", "alias": "build", "user": "root", "remote_shell": "posix",
                                          "history": ["old-build"], "available": true})"));
  nlohmann::ordered_json gotClosed = j["result"]["entries"][1];
  EXPECT_TRUE(gotClosed["alias"].get<std::string>().starts_with("brantel-closed-box-")) << gotClosed.dump();
  gotClosed["alias"] = "";
  EXPECT_EQ(gotClosed, closed);
  // Written twice, the user's file is the same and no backup was needed.
  EXPECT_EQ(readFile(home_.Path() + "/.ssh/config"), "Include \"" + managed + "\"\n");
}

TEST_F(SSHConfigTest, RefusalsAndTheirExitCodes) {
  const std::string usage = "brantel: usage: brantel ssh-config --install [--json] [--config PATH]\n";
  const std::vector<Refusal> cases = {
      {"no --install", {"ssh-config"}, 64, usage},
      {"a word left over", {"ssh-config", "--install", "extra"}, 64, usage},
      {"an unknown flag", {"ssh-config", "--nope"}, 64, "brantel: flag provided but not defined: -nope\n"},
      {"a missing configuration", {"ssh-config", "--install", "--config", path("none.json")}, 78,
       "~brantel: load local Brantel device configuration: .*\n"},
  };
  expectRefusals(cases, [this](const Words& args) { return run(args); });
  // An open ~/.ssh is refused, as configuration (the failed runs above
  // made it already).
  ::mkdir((home_.Path() + "/.ssh").c_str(), 0700);
  ASSERT_EQ(::chmod((home_.Path() + "/.ssh").c_str(), 0755), 0);
  RunResult open = run({"ssh-config", "--install", "--json"});
  EXPECT_EQ(open.exitCode, 78);
  EXPECT_EQ(open.out, "");
  auto j = nlohmann::json::parse(open.err);
  EXPECT_EQ(j["error"]["code"], "ssh_setup_failed");
  EXPECT_EQ(j["error"]["message"], "unsafe native SSH directory: " + home_.Path() + "/.ssh");
}

TEST_F(SSHConfigTest, SSHAndProxyRefuseBadWordsBeforeAnyConnection) {
  const std::string usage =
      "brantel: usage: brantel ssh DEVICE [--host-key-alias KNOWN_HOST] [--user root] [--timeout 30m] "
      "[-- REMOTE_COMMAND]\n";
  ASSERT_EQ(run({"ssh-config", "--install"}).exitCode, 0);
  const std::string digest = [&] {
    std::smatch m;
    const std::string body = readFile(home_.Path() + "/.ssh/brantel/config");
    std::regex_search(body, m, std::regex("--binding '([0-9a-f]{64})'"));
    return m[1].str();
  }();
  ASSERT_EQ(digest.size(), 64u);
  const std::string config = home_.DesktopConfigPath();
  const std::vector<Refusal> cases = {
      {"ssh without a device", {"ssh"}, 64, usage},
      {"ssh with a flag for a device", {"ssh", "--user", "root"}, 64, usage},
      {"a command without --", {"ssh", "agent-1", "uptime"}, 64, usage},
      {"a user with a dot", {"ssh", "agent-1", "--user", "first.last"}, 64, usage},
      {"a user of 33 characters", {"ssh", "agent-1", "--user", std::string(33, 'u')}, 64, usage},
      {"a bad host key alias", {"ssh", "agent-1", "--host-key-alias", "-x"}, 64, usage},
      {"a lifetime over 30 minutes", {"ssh", "agent-1", "--timeout", "31m"}, 64, usage},
      {"a zero connect time-out", {"ssh", "agent-1", "--connect-timeout", "0s"}, 64, usage},
      {"an unknown ssh flag", {"ssh", "agent-1", "--port", "22"}, 64, "brantel: flag provided but not defined: -port\n"},
      {"Owner access off on the direct road", {"ssh", "closed-box", "--user", "admin"}, 77,
       "brantel: Owner access for Rereradori/CLI is disabled for this device in Desktop Settings\n"},
      {"Owner access off on the native road", {"ssh", "closed-box"}, 77, std::string("brantel: ") + kOwnerOff + "\n"},
      {"a proxy without an instance", {"ssh-proxy"}, 64, "brantel: ssh-proxy requires an exact instance\n"},
      {"a binding of 63 characters",
       {"ssh-proxy", agent1_, "--config", "/nonexistent", "--binding", std::string(63, 'a')}, 64,
       "brantel: invalid native SSH proxy binding\n"},
      {"a binding of 65 characters",
       {"ssh-proxy", agent1_, "--config", "/nonexistent", "--binding", std::string(65, 'a')}, 64,
       "brantel: invalid native SSH proxy binding\n"},
      {"no configuration", {"ssh-proxy", agent1_, "--binding", digest}, 64,
       "brantel: invalid native SSH proxy binding\n"},
      {"an unknown proxy flag", {"ssh-proxy", agent1_, "--nope"}, 1,
       "brantel: flag provided but not defined: -nope\n"},
      {"another binding", {"ssh-proxy", agent1_, "--config", config, "--binding", std::string(64, 'a')}, 77,
       "brantel: native SSH profile changed; refresh aliases in Brantel\n"},
      {"a name that is not the device's",
       {"ssh-proxy", agent1_, "--config", config, "--binding", digest, "--ssh-alias", "other"}, 77,
       "brantel: SSH name was removed; refresh the device SSH name\n"},
      {"a device without access", {"ssh-proxy", "closed-instance", "--config", config, "--binding", digest}, 77,
       std::string("brantel: ") + kOwnerOff + "\n"},
  };
  expectRefusals(cases, [this](const Words& args) { return run(args); });
}

// The device's own SSH server behind the test Agent, reached through the
// relay and the Core broker.
class NativeSSHTest : public SSHConfigTest {
 protected:
  void SetUp() override {
    auto relay = testpeers::RelayProcess::Start();
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    SSHConfigTest::SetUp();
    if (HasFatalFailure()) return;
    home_.WriteFile("token", relay_->Token() + "\n");
    RunResult exported = admin({"identity", "export", "--out", path("admin.bundle")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    sshd_ = std::make_unique<LoopbackSSHD>(path("sshd"), "build-box");
    ASSERT_TRUE(sshd_->Started());
    sshd_->AddKey();
    agent_ = StartRelayAgent(path("agent-1"), path("admin.bundle"),
                             AgentRelay{relay_->URL(), relay_->CAFile(), "route-1", path("token")},
                             {"--tcp-target", "127.0.0.1:22", "--tcp-dial", "127.0.0.1:22=" + sshd_->Address()});
    ASSERT_TRUE(agent_);
    writeConfig(owner());
  }
  void TearDown() override {
    // The ssh masters first: each holds a proxy with a forward through the
    // broker.
    const std::string cm = home_.Path() + "/.ssh/brantel/cm";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cm, ec)) {
      RunOptions o{.env = env(), .timeout = 30s};
      RunProgram("/usr/bin/ssh", {"-S", e.path().string(), "-O", "exit", "x"}, o);
    }
    for (int i = 0; i < 100 && proxiesRunning(); ++i) std::this_thread::sleep_for(100ms);
    StopBrokers(home_);
    if (agent_) agent_->Stop();
    sshd_.reset();
    if (relay_) relay_->Stop();
  }

  std::string relayFields() const override {
    if (!relay_) return SSHConfigTest::relayFields();
    return R"("relay_url": ")" + relay_->URL() + R"(", "route": "route-1", "token_file": ")" + path("token") +
           R"(", "relay_ca": ")" + relay_->CAFile() + "\"";
  }
  std::string owner(const std::string& extra = "") const {
    return R"(, "owner_enabled": true, "owner_host_alias": "build-box", "owner_ssh_user": ")" + sshd_->User() +
           "\"" + extra;
  }
  Environment env() const { return sshd_->ClientEnv(home_.Env()); }
  RunResult runSSH(const Words& args, std::chrono::milliseconds timeout = 120s) {
    return RunProgram(BrantelBinary(), args, RunOptions{.env = env(), .timeout = timeout});
  }
  // The system client with the managed file.
  RunResult client(const Words& args, std::chrono::milliseconds timeout = 120s) {
    Words all = {"-F", home_.Path() + "/.ssh/brantel/config"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(sshd_->Dir() + "/bin/ssh", all, RunOptions{.env = env(), .timeout = timeout});
  }

  std::vector<nlohmann::json> forwards() {
    std::vector<nlohmann::json> out;
    std::ifstream in(path("admin/audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto e = nlohmann::json::parse(line);
      if (e["type"] == "tcp-forward") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> forwardResults() {
    std::vector<std::string> out;
    for (const auto& e : forwards()) out.push_back(e["result"]);
    return out;
  }
  // Waits (at most a minute) until the forward records are `want`.
  bool waitForwards(const std::vector<std::string>& want) {
    for (int i = 0; i < 600; ++i) {
      if (forwardResults() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool proxiesRunning() {
    auto results = forwardResults();
    return std::count(results.begin(), results.end(), "started") * 2 > static_cast<long>(results.size());
  }
  // The proxy command words of the host block of `name`.
  Words proxyCommand(const std::string& name) {
    const std::string body = readFile(home_.Path() + "/.ssh/brantel/config");
    std::smatch m;
    const std::regex line("\nHost " + name + "\n(?:  .*\n)*?  ProxyCommand '([^']*)' ssh-proxy '([^']*)' "
                          "--config '([^']*)' --binding '([^']*)' --ssh-alias '([^']*)'\n");
    EXPECT_TRUE(std::regex_search(body, m, line)) << body;
    if (m.empty()) return {};
    return {"ssh-proxy", m[2], "--config", m[3], "--binding", m[4], "--ssh-alias", m[5]};
  }

  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::unique_ptr<LoopbackSSHD> sshd_;
  std::unique_ptr<testagent::AgentProcess> agent_;
};

TEST_F(NativeSSHTest, BothRoadsRunRemoteCommandsAndKeepDashWordsRemote) {
  writeConfig(owner(), R"("native_ssh_aliases": {")" + agent1_ + R"(": {"current": "build"}}, )");
  // The native road: the managed configuration is written on the way.
  RunResult hi = runSSH({"ssh", "agent-1", "--", "echo", "hi"});
  EXPECT_EQ(hi.exitCode, 0) << hi.err;
  EXPECT_EQ(hi.out, "hi\n");
  EXPECT_TRUE(readFile(home_.Path() + "/.ssh/config").starts_with("Include "));
  // A remote status is passed through, silently.
  RunResult three = runSSH({"ssh", "agent-1", "--", "exit 3"});
  EXPECT_EQ(three.exitCode, 3) << three.err;
  EXPECT_EQ(three.out, "");

  // The direct road, chosen by --timeout.
  RunResult direct = runSSH({"ssh", "agent-1", "--timeout", "5m", "--", "echo", "direct"});
  EXPECT_EQ(direct.exitCode, 0) << direct.err;
  EXPECT_EQ(direct.out, "direct\n");

  // A remote word that begins with "-" is the remote command on both roads:
  // the remote shell refuses it as its own option, and nothing runs
  // locally.
  const std::string marker = path("local-command-ran");
  for (const Words& road : {Words{"ssh", "agent-1"}, Words{"ssh", "agent-1", "--timeout", "10m"}}) {
    Words args = road;
    args.insert(args.end(), {"--", "-oProxyCommand=touch " + marker, "x"});
    RunResult r = runSSH(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 255) << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  // Each proxy connection (one per master) and each direct forward is one
  // audited forward; the masters end at teardown.
  EXPECT_GE(forwards().size(), 3u);
}

// A session on the direct road ends with ssh: its forward then finishes on
// its own (the Agent passes the end on to the device's server) and is
// audited as completed, run after run, before the command returns.
TEST_F(NativeSSHTest, DirectRoadSessionsAreAuditedAsCompleted) {
  constexpr int kRuns = 5;
  std::vector<std::string> want;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    RunResult r = runSSH({"ssh", "agent-1", "--timeout", "10m", "--", "echo direct; exit 4"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.out, "direct\n");
    EXPECT_EQ(r.err, "");
    want.insert(want.end(), {"started", "completed"});
    EXPECT_EQ(forwardResults(), want);
    want = forwardResults();
  }
  for (const auto& e : forwards()) {
    if (e["result"] == "completed") {
      EXPECT_GT(e.value("bytes", int64_t{0}), 0) << e.dump();
    }
  }
}

TEST_F(NativeSSHTest, TheSystemClientGoesThroughTheProxyUntilTheBindingChanges) {
  writeConfig(owner(), R"("native_ssh_aliases": {")" + agent1_ + R"(": {"current": "build", "history": ["old"], "deleted": ["gone"]}}, )");
  RunResult installed = runSSH({"ssh-config", "--install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;

  RunResult done = client({"build", "true"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  // The master ends; its proxy's forward then completes.
  RunResult exited = client({"-O", "exit", "build"});
  EXPECT_EQ(exited.exitCode, 0) << exited.err;
  EXPECT_TRUE(waitForwards({"started", "completed"})) << ::testing::PrintToString(forwardResults());

  // A removed name is refused by its stub, with its text.
  RunResult gone = client({"gone", "true"});
  EXPECT_EQ(gone.exitCode, 255);
  EXPECT_NE(gone.err.find("SSH name was removed; copy the current device SSH command from Brantel"),
            std::string::npos)
      << gone.err;

  // A running connection ends within about two seconds once the desktop
  // file changes what the binding covers.
  PtyProcess running(sshd_->Dir() + "/bin/ssh", {"-F", home_.Path() + "/.ssh/brantel/config", "build", "sleep 60"},
                     env());
  ASSERT_TRUE(waitForwards({"started", "completed", "started"})) << running.Stderr();
  const auto changed = std::chrono::steady_clock::now();
  writeConfig(owner(R"(, "tunnel_enabled": true)"),
              R"("native_ssh_aliases": {")" + agent1_ + R"(": {"current": "build", "history": ["old"], "deleted": ["gone"]}}, )");
  auto status = running.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);

  // The next connection through the same host block is refused; the
  // proxy's own words say why.
  Words proxy = proxyCommand("build");
  ASSERT_FALSE(proxy.empty());
  RunResult refused = runSSH(proxy);
  EXPECT_EQ(refused.exitCode, 77);
  EXPECT_EQ(refused.err, "brantel: native SSH profile changed; refresh aliases in Brantel\n");
  EXPECT_NE(client({"build", "true"}).exitCode, 0);
}

}  // namespace
}  // namespace brantel::e2e
