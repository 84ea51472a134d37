// Native SSH as a user meets it: ssh-config writing the managed OpenSSH
// configuration in a private home, with an Admin paired to a test Agent
// identity.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"

namespace brantel::e2e {
namespace {

using Words = std::vector<std::string>;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char kOwnerOff[] = "owner_disabled: Owner access for Rereradori is disabled";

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
  struct Case {
    std::string name;
    Words args;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no --install", {"ssh-config"}, 64, usage},
      {"a word left over", {"ssh-config", "--install", "extra"}, 64, usage},
      {"an unknown flag", {"ssh-config", "--nope"}, 64, "brantel: flag provided but not defined: -nope\n"},
      {"a missing configuration", {"ssh-config", "--install", "--config", path("none.json")}, 78,
       "~brantel: load local Brantel device configuration: .*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.starts_with("~"))
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err.substr(1)))) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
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

}  // namespace
}  // namespace brantel::e2e
