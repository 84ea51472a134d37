// action as a user or a script runs it: the real brantel executable in a
// private home with the file key store and a desktop configuration, the
// Core broker started on demand, the Node test relay, and the test Agent
// program running a helper script (which records its arguments) in place
// of the device's service manager.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using Words = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// One Admin ("alice") with a direct pairing with agent-1, the relay, the
// desktop configuration naming agent-1, and the test Agent program serving
// it with the helper script.
class ActionTest : public PairedHomeTest {
 protected:
  void SetUp() override {
    SetUpAdmin();
    agent1_ = pair("agent-1", {"--privileged-action", "service.status"});
    ASSERT_FALSE(agent1_.empty());
    writeDesktopConfig(desktopConfig("admin"));
    // The unit "big.service" makes the helper print more than an answer
    // may carry.
    helper_ = home_.WriteFile("helper.sh",
                              "#!/bin/sh\n"
                              "printf '%s|' \"$@\" >> '" + path("argv") + "'\necho >> '" + path("argv") + "'\n"
                              "if [ \"$2\" = big.service ]; then head -c 60000 /dev/zero | tr '\\0' o; exit 0; fi\n"
                              "echo \"$1 of $2\"\necho 'helper note' >&2\nexit 3\n",
                              0700);
    startAgent({});
  }

  std::string desktopConfig(const std::string& who) {
    return PairedHomeTest::desktopConfig({connection("agent-1", agent1_)}, who);
  }

  // (Re)starts the test Agent program for agent-1 with the helper and `faults`.
  void startAgent(const Words& faults) {
    Words args = {"--privileged-helper", helper_};
    args.insert(args.end(), faults.begin(), faults.end());
    PairedHomeTest::startAgent(args);
  }

  std::string argvLog() {
    std::ifstream in(path("argv"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> auditResults(const std::string& who = "admin") {
    std::vector<std::string> out;
    std::ifstream in(path(who + "/audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto e = nlohmann::json::parse(line);
      out.push_back(e.value("result", "") + "/" + e.value("reason_code", ""));
    }
    return out;
  }

  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

  // A failure envelope on standard output and nothing else.
  void expectFailureEnvelope(const RunResult& r, int exit, const Json& error) {
    EXPECT_EQ(r.exitCode, exit) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    Json j = Json::parse(r.out);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"schema", "ok", "operation", "device", "result", "error"}));
    EXPECT_EQ(j["schema"], "brantel.cli/v1");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["operation"], "action");
    EXPECT_EQ(j["device"], (Json{{"subject", "agent-1"}, {"instance", agent1_}}));
    EXPECT_EQ(j["error"], error);
  }

  std::string agent1_;
  std::string helper_;
};

TEST_F(ActionTest, TheActionsOutputInTextAndJson) {
  // Text: the helper's output passed through untouched, and success whatever
  // the action's own exit code.
  RunResult text = run({"action", "agent-1", "service.status", "nginx.service"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "service.status of nginx.service\n");
  EXPECT_EQ(text.err, "helper note\n");

  RunResult json = run({"action", "agent-1", "--json", "--lines", "7", "journal.tail", "sshd.service"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "");
  Json j = Json::parse(json.out);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"schema", "ok", "operation", "device", "result"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["operation"], "action");
  const Json& result = j["result"];
  EXPECT_EQ(keys(result), (std::vector<std::string>{"session_id", "request_id", "action", "resource", "exit_code",
                                                    "stdout", "stderr"}));
  EXPECT_EQ(result["session_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(result["request_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(result["action"], "journal.tail");
  EXPECT_EQ(result["resource"], "sshd.service");
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["stdout"], "journal.tail of sshd.service\n");
  EXPECT_EQ(result["stderr"], "helper note\n");

  // More output than an answer may carry: the Agent cuts it and says so.
  RunResult big = run({"action", "agent-1", "--json", "service.restart", "big.service"});
  EXPECT_EQ(big.exitCode, 0) << big.err;
  Json b = Json::parse(big.out);
  EXPECT_EQ(b["result"]["stdout"].get<std::string>(), std::string(49152, 'o'));
  EXPECT_EQ(b["result"]["truncated"], true);
  EXPECT_EQ(b["result"]["exit_code"], 0);
  EXPECT_FALSE(b["result"].contains("stderr"));

  // The limit goes only with journal.tail.
  EXPECT_EQ(argvLog(), "service.status|nginx.service|0|\njournal.tail|sshd.service|7|\n"
                       "service.restart|big.service|0|\n");
  EXPECT_EQ(auditResults(), (std::vector<std::string>{"started/", "completed/", "started/", "completed/", "started/",
                                                      "completed/"}));
}

TEST_F(ActionTest, RefusalsByTheAgent) {
  // The Agent's standard error, trimmed, ends the message: nothing but
  // white space leaves an empty part after the colon and blank.
  struct Refusal {
    Words stderr_switch;
    std::string stderr_text, shown;
  };
  for (const Refusal& c : {Refusal{{"--privileged-stderr-size", "3"}, "eee", "eee"},
                           Refusal{{"--privileged-stderr", " \n\t "}, " \n\t ", ""}}) {
    SCOPED_TRACE(c.stderr_switch[0]);
    Words faults = {"--privileged-refuse", "policy_denied", "--privileged-stdout-size", "2"};
    faults.insert(faults.end(), c.stderr_switch.begin(), c.stderr_switch.end());
    startAgent(faults);
    const std::string message = "privileged action failed (policy_denied): " + c.shown;
    RunResult json = run({"action", "agent-1", "--json", "service.restart", "nginx.service"});
    expectFailureEnvelope(json, 77,
                          {{"category", "authorization"},
                           {"code", "policy_denied"},
                           {"message", message},
                           {"retryable", false}});
    // The refused action's answer is still the result.
    Json j = Json::parse(json.out);
    EXPECT_EQ(j["result"]["stdout"], "oo");
    EXPECT_EQ(j["result"]["stderr"], c.stderr_text);

    RunResult text = run({"action", "agent-1", "service.restart", "nginx.service"});
    EXPECT_EQ(text.exitCode, 70);
    EXPECT_EQ(text.out, "oo");
    EXPECT_EQ(text.err, c.stderr_text + "brantel: " + message + "\n");
  }

  startAgent({"--privileged-refuse", "executor_unavailable"});
  RunResult retry = run({"action", "agent-1", "--json", "service.status", "nginx.service"});
  expectFailureEnvelope(retry, 69,
                        {{"category", "remote"},
                         {"code", "executor_unavailable"},
                         {"message", "privileged action failed (executor_unavailable)"},
                         {"retryable", true}});
  EXPECT_EQ(argvLog(), "") << "a refusing Agent runs nothing";
  EXPECT_EQ(auditResults(), (std::vector<std::string>{"started/", "failed/policy_denied", "started/",
                                                      "failed/policy_denied", "started/", "failed/policy_denied",
                                                      "started/", "failed/policy_denied", "started/",
                                                      "failed/executor_unavailable"}));
}

TEST_F(ActionTest, CodesTheLogCannotHoldEndAsActionFailed) {
  const std::string long_code(200, 'c');
  for (const std::string& code : {std::string("first line\nsecond line"), long_code}) {
    startAgent({"--privileged-refuse", code});
    RunResult r = run({"action", "agent-1", "--json", "service.status", "nginx.service"});
    // The envelope keeps the code as the Agent sent it.
    expectFailureEnvelope(r, 70,
                          {{"category", "remote"},
                           {"code", code},
                           {"message", "privileged action failed (" + code + ")"},
                           {"retryable", false}});
  }
  // The chain still verifies: the next action records again.
  startAgent({});
  RunResult after = run({"action", "agent-1", "service.status", "nginx.service"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(auditResults(), (std::vector<std::string>{"started/", "failed/action-failed", "started/",
                                                      "failed/action-failed", "started/", "completed/"}));
}

TEST_F(ActionTest, ACodeThatIsNotUTF8ReachesTheAdminAsSent) {
  // The Agent sends the code's bytes as they are, reports them with the
  // replacement character and goes on serving.
  startAgent({"--privileged-refuse", "bad\xff\xfe"});
  // The answer's strict decoding refuses the code where it begins.
  const std::string refused = "decode strict CBOR: invalid UTF-8 in text string at offset 41";
  for (bool json : {true, false}) {
    SCOPED_TRACE(json);
    RunResult r = json ? run({"action", "agent-1", "--json", "service.status", "nginx.service"})
                       : run({"action", "agent-1", "service.status", "nginx.service"});
    EXPECT_EQ(r.exitCode, 70) << r.err;
    if (json) {
      expectFailureEnvelope(r, 70,
                            {{"category", "remote"}, {"code", "action_failed"}, {"message", refused},
                             {"retryable", false}});
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "brantel: " + refused + "\n");
    }
    auto seen = agent_->Next("privileged");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["code"], "bad\ufffd\ufffd");
    EXPECT_EQ((*seen)["error"], "");
  }
}

TEST_F(ActionTest, FailuresOfTheActionItself) {
  // Units that the request check refuses: nothing reaches the Agent, and
  // nothing is recorded.
  for (const std::string& unit : {std::string("nginx"), std::string("--help.service"), std::string("a/b.service")}) {
    RunResult r = run({"action", "agent-1", "--json", "service.status", unit});
    expectFailureEnvelope(r, 70,
                          {{"category", "remote"},
                           {"code", "action_failed"},
                           {"message", "invalid privileged action or resource"},
                           {"retryable", false}});
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["result"], (Json{{"session_id", ""}, {"request_id", ""}, {"action", ""}, {"resource", ""},
                                 {"exit_code", 0}}));
  }
  RunResult text = run({"action", "agent-1", "service.status", "nginx"});
  EXPECT_EQ(text.exitCode, 70);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "brantel: invalid privileged action or resource\n");
  EXPECT_EQ(argvLog(), "");
  EXPECT_EQ(auditResults(), std::vector<std::string>{});

  // A silent Agent: the action's lifetime ends it (long enough for the
  // session to open on a loaded machine).
  startAgent({"--privileged-silent"});
  RunResult silent = run({"action", "agent-1", "--json", "--timeout", "6s", "service.status", "nginx.service"});
  expectFailureEnvelope(silent, 69,
                        {{"category", "timeout"},
                         {"code", "operation_timeout"},
                         {"message", "context deadline exceeded"},
                         {"retryable", true}});
  RunResult silent_text = run({"action", "agent-1", "--timeout", "6s", "service.status", "nginx.service"});
  EXPECT_EQ(silent_text.exitCode, 69);
  EXPECT_EQ(silent_text.err, "brantel: context deadline exceeded\n");
  EXPECT_EQ(auditResults(), (std::vector<std::string>{"started/", "failed/action-failed", "started/",
                                                      "failed/action-failed"}));
}

TEST_F(ActionTest, LocalRefusalsBeforeAnySession) {
  // bob holds a delegation of alice's pairing: never enough for an action.
  ASSERT_FALSE(delegate("bob", agent1_, {}).empty());
  const std::string bob_config = home_.WriteFile("bob.json", desktopConfig("bob"));

  RunResult delegated = run({"action", "agent-1", "--json", "--config", bob_config, "service.status", "nginx.service"});
  EXPECT_EQ(delegated.exitCode, 77);
  EXPECT_EQ(delegated.out, "");
  EXPECT_EQ(delegated.err, R"({"schema":"brantel.cli/v1","ok":false,"operation":"action","error":{"category":)"
                           R"("authorization","code":"direct_owner_required","message":"privileged actions require )"
                           R"(a direct Owner pairing","retryable":false}})"
                           "\n");
  RunResult delegated_text = run({"action", "agent-1", "--config", bob_config, "service.status", "nginx.service"});
  EXPECT_EQ(delegated_text.exitCode, 77);
  EXPECT_EQ(delegated_text.err, "brantel: privileged actions require a direct Owner pairing\n");

  struct Case {
    Words args;
    int exit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"action"}, 64,
       "brantel: usage: brantel action DEVICE [--json] [--config PATH] [--timeout DURATION] [--lines N] ACTION "
       "SERVICE.service\n"},
      {{"action", "agent-1", "--timeout", "121s", "service.status", "nginx.service"}, 64,
       "brantel: action requires a supported action, an exact .service unit, timeout up to 2m, and 1-500 journal "
       "lines\n"},
      {{"action", "agent-1", "--lines", "0", "service.status", "nginx.service"}, 64,
       "brantel: action requires a supported action, an exact .service unit, timeout up to 2m, and 1-500 journal "
       "lines\n"},
      {{"action", "nobody", "service.status", "nginx.service"}, 77,
       "brantel: device \"nobody\" has no local connection profile\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  RunResult two_minutes = run({"action", "agent-1", "--timeout", "2m", "service.status", "nginx.service"});
  EXPECT_EQ(two_minutes.exitCode, 0) << two_minutes.err;

  // Only the one action that passed its checks reached the Agent.
  EXPECT_EQ(argvLog(), "service.status|nginx.service|0|\n");
  EXPECT_EQ(auditResults("bob"), std::vector<std::string>{});
  EXPECT_EQ(auditResults(), (std::vector<std::string>{"started/", "completed/"}));
}

}  // namespace
}  // namespace brantel::e2e
