// exec as a user runs it: the real brantel executable in a private home
// with the file key store and a desktop configuration, the Core broker
// started on demand, the Node test relay and the test Agent program running
// the remote commands for real.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/run.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string kSessionProfile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";

// One Admin, two paired Agents (agent-1 with the shell, agent-2 without),
// the relay, the desktop configuration naming both and a third, unpaired
// device, and the test Agent program serving agent-1.
class RemoteExecTest : public PairedHomeTest {
 protected:
  void SetUp() override {
    SetUpAdmin();
    agent1_ = pair("agent-1", {"--shell"});
    agent2_ = pair("agent-2", {});
    ASSERT_FALSE(agent1_.empty());
    ASSERT_FALSE(agent2_.empty());
    writeDesktopConfig(desktopConfig());
    startAgent({});
  }

  std::string desktopConfig() {
    return PairedHomeTest::desktopConfig({connection("agent-1", agent1_, "route-1"),
                                          connection("agent-2", agent2_, "route-2"),
                                          connection("ghost", "nowhere", "route-3")});
  }

  struct Expect {
    std::string name;
    Words args;
    std::optional<std::string> input;
    int exitCode;
    std::string out;
    std::string err;  // a regular expression when it starts with "~"
  };
  void check(const Expect& c) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args, c.input);
    ASSERT_EQ(r.spawnError, "");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err.substr(1)))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }

  std::string agent1_, agent2_;
};

TEST_F(RemoteExecTest, RawOutputExitStatusInputAndTiming) {
  const std::vector<Expect> cases = {
      {"output, error and exit status", {"exec", "agent-1", "--", "sh", "-c", "echo out; echo err >&2; exit 3"},
       std::nullopt, 3, "out\n", "err\n"},
      {"success", {"exec", "agent-1", "--", "echo", "hello", "world"}, std::nullopt, 0, "hello world\n", ""},
      {"input from a pipe, then its end", {"exec", "agent-1", "--", "cat"}, "line one\nline two\n", 0,
       "line one\nline two\n", ""},
      {"an empty pipe ends at once", {"exec", "agent-1", "--", "wc", "-c"}, "", 0, "0\n", ""},
      {"a character device sends nothing", {"exec", "agent-1", "--", "cat"}, std::nullopt, 0, "", ""},
      {"the selector by instance", {"exec", agent1_, "--", "printf", "%s", "by instance"}, std::nullopt, 0,
       "by instance", ""},
      {"killed by a signal", {"exec", "agent-1", "--", "sh", "-c", "kill -9 $$"}, std::nullopt, 1, "", ""},
      // The broker opens the session and traces nothing: only the total.
      {"timing", {"exec", "agent-1", "--timing", "--", "true"}, std::nullopt, 0, "",
       "~brantel timing operation-total +[0-9.]+(ms|s)\n"},
  };
  for (const Expect& c : cases) check(c);

  // Each command left its two audit events.
  auto entries = auditEntries();
  ASSERT_EQ(entries.size(), 2 * cases.size());
  for (size_t i = 0; i < entries.size(); i += 2) {
    EXPECT_EQ(entries[i]["type"], "exec");
    EXPECT_EQ(entries[i]["result"], "started");
    EXPECT_EQ(entries[i + 1]["result"], "exited");
    EXPECT_EQ(entries[i]["session_id"], entries[i + 1]["session_id"]);
    EXPECT_EQ(entries[i]["agent_subject"], "agent-1");
  }
  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(std::regex_match(status.out, std::regex("Core status: [0-9]+ cached endpoint connections\n")))
      << status.out;
}

TEST_F(RemoteExecTest, JsonEnvelopeAndTheOutputLimit) {
  RunResult failed = run({"exec", "agent-1", "--json", "--", "sh", "-c", "printf hi; printf oops >&2; exit 3"});
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_EQ(failed.err, "");
  auto j = nlohmann::ordered_json::parse(failed.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "ok", "operation", "device", "result", "error"}));
  EXPECT_EQ(j["schema"], "brantel.cli/v1");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["operation"], "exec");
  EXPECT_EQ(j["device"], (nlohmann::ordered_json{{"subject", "agent-1"}, {"instance", agent1_}}));
  const auto& result = j["result"];
  EXPECT_EQ(result["session_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(result["curve"], "X25519MLKEM768");
  EXPECT_EQ(result["profile"], kSessionProfile);
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["signal"], 0);
  EXPECT_EQ(result["stdout"], "hi");
  EXPECT_EQ(result["stderr"], "oops");
  EXPECT_EQ(j["error"], (nlohmann::ordered_json{{"category", "remote"},
                                                {"code", "remote_exit"},
                                                {"message", "remote command exited with code 3 signal 0"},
                                                {"retryable", false}}));

  RunResult ok = run({"exec", "agent-1", "--json", "--", "true"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  auto k = nlohmann::json::parse(ok.out);
  EXPECT_EQ(k["ok"], true);
  EXPECT_FALSE(k.contains("error"));
  EXPECT_FALSE(k["result"].contains("stdout"));

  RunResult signalled = run({"exec", "agent-1", "--json", "--", "sh", "-c", "kill -9 $$"});
  EXPECT_EQ(signalled.exitCode, 1);
  auto s = nlohmann::json::parse(signalled.out);
  EXPECT_EQ(s["result"]["signal"], 9);
  EXPECT_EQ(s["error"]["message"], "remote command exited with code 0 signal 9");

  // Eleven bytes in one write against a budget of ten: nothing on
  // standard output, the classified failure on standard error.
  RunResult limited = run({"exec", "agent-1", "--json", "--max-output", "10", "--", "printf", "01234567890"});
  EXPECT_EQ(limited.exitCode, 70);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err,
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","error":{"category":"remote",)"
            R"("code":"output_limit","message":"remote output limit exceeded","retryable":false}})"
            "\n");
  RunResult text_mode = run({"exec", "agent-1", "--max-output", "10", "--", "printf", "01234567890"});
  EXPECT_EQ(text_mode.exitCode, 0) << "the budget applies to JSON mode only";
  EXPECT_EQ(text_mode.out, "01234567890");
}

TEST_F(RemoteExecTest, LocalRefusalsBeforeAnySession) {
  // The AI gate reads every named configuration first and refuses one it
  // cannot read; the device road then loads and checks it.
  const std::string loose = home_.WriteFile("loose.json", desktopConfig(), 0644);
  const std::string broken = home_.WriteFile("broken.json", "{\"connections\": [", 0600);
  const std::string mistyped = home_.WriteFile("mistyped.json", "{\"connections\": 5}", 0600);
  const std::string relative =
      home_.WriteFile("relative.json", R"({"state_path": "state.json", "key_dir": "keys", "key_store": "file"})");
  const std::vector<Expect> cases = {
      {"unknown selector", {"exec", "nobody", "--", "true"}, std::nullopt, 77, "",
       "brantel: device \"nobody\" has no local connection profile\n"},
      {"not paired", {"exec", "ghost", "--", "true"}, std::nullopt, 77, "", "brantel: device is not actively paired\n"},
      {"no shell switch", {"exec", "agent-2", "--", "true"}, std::nullopt, 77, "",
       "brantel: local Pairing does not authorize shell\n"},
      {"configuration readable by others", {"exec", "agent-1", "--config", loose, "--", "true"}, std::nullopt, 77, "",
       "brantel: AI authorization file has unsafe type, permissions or size\n"},
      {"configuration that is no JSON", {"exec", "agent-1", "--config", broken, "--", "true"}, std::nullopt, 77, "",
       "brantel: unexpected end of JSON input\n"},
      {"configuration of the wrong shape", {"exec", "agent-1", "--config", mistyped, "--", "true"}, std::nullopt, 78,
       "", "~brantel: decode local Brantel device configuration: .+\n"},
      {"configuration with relative paths", {"exec", "agent-1", "--config", relative, "--", "true"}, std::nullopt, 78,
       "", "brantel: local Brantel configuration requires absolute state and key paths\n"},
  };
  for (const Expect& c : cases) check(c);
  RunResult json = run({"exec", "agent-2", "--json", "--", "true"});
  EXPECT_EQ(json.exitCode, 77);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(nlohmann::json::parse(json.err)["error"]["code"], "capability_denied");
  EXPECT_TRUE(auditEntries().empty()) << "no session, no audit event";
}

TEST_F(RemoteExecTest, SessionFailures) {
  // A terminal type that the open request cannot carry: the session is
  // opened (and audited), but nothing is sent on it.
  Environment env = home_.Env();
  env["TERM"] = "xterm 256color";
  RunResult bad_term = RunBrantel({"exec", "agent-1", "--", "true"}, env);
  EXPECT_EQ(bad_term.exitCode, 69);
  EXPECT_EQ(bad_term.out, "");
  EXPECT_EQ(bad_term.err, "brantel: invalid terminal type\n");

  // The Agent refuses the open request.
  startAgent({"--terminal-refuse", "busy"});
  check({"refused open", {"exec", "agent-1", "--", "true"}, std::nullopt, 69, "",
         "brantel: shell request denied: busy\n"});
  RunResult json = run({"exec", "agent-1", "--json", "--", "true"});
  EXPECT_EQ(json.exitCode, 69);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","error":{"category":"transport",)"
                      R"("code":"session_failed","message":"shell request denied: busy","retryable":true}})"
                      "\n");

  // The lifetime ends while the remote command runs.
  startAgent({});
  RunResult timed = run({"exec", "agent-1", "--json", "--timeout", "6s", "--", "sh", "-c", "while sleep 1; do :; done"});
  EXPECT_EQ(timed.exitCode, 69);
  EXPECT_EQ(timed.out, "");
  auto t = nlohmann::json::parse(timed.err);
  EXPECT_EQ(t["error"]["category"], "timeout");
  EXPECT_EQ(t["error"]["code"], "operation_timeout");
  EXPECT_EQ(t["error"]["retryable"], true);

  // The Agent dies while the remote command runs.
  const std::string started = path("started");
  auto running = std::async(std::launch::async, [&] {
    return run({"exec", "agent-1", "--", "sh", "-c", "touch " + started + "; while sleep 1; do echo tick; done"});
  });
  for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  agent_->Stop();
  RunResult died = running.get();
  EXPECT_EQ(died.exitCode, 69) << died.err;
  // The stream fails under the reading loop, or first under a sender that
  // still had a frame to write.
  EXPECT_TRUE(died.err.starts_with("brantel: read shell stream: ") ||
              died.err == "brantel: write frame header: write: broken pipe\n")
      << died.err;

  // Every session left "started" and a final "failed" with its reason.
  std::vector<std::string> results;
  for (const auto& e : auditEntries()) results.push_back(e.value("result", "") + "/" + e.value("reason_code", ""));
  EXPECT_EQ(results, (std::vector<std::string>{"started/", "failed/session-failed", "started/",
                                               "failed/session-failed", "started/",
                                               "failed/session-failed", "started/", "failed/client-canceled",
                                               "started/", "failed/session-failed"}));
}

}  // namespace
}  // namespace brantel::e2e
