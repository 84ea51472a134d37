// The session pool as a user meets it: exec commands through the Core
// broker, started on demand by the real brantel executable in a private
// home with the file key store, over the Node test relay to the test Agent
// program. What the Agent reports shows which sessions it served: pooled
// parents (a diagnostic session that then multiplexes) and the logical
// streams on them, or fresh sessions of their own.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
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

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using Report = nlohmann::json;

// One Admin ("alice") paired with one Agent ("agent-1", with the shell),
// on a route of its own. A direct pairing always carries the diagnostic
// switch, so alice's sessions may be pooled.
class PoolTest : public PairedHomeTest {
 protected:
  void SetUp() override {
    SetUpAdmin();
    instance_ = pair("agent-1", {"--shell"});
    ASSERT_FALSE(instance_.empty());
    writeDesktopConfig(desktopConfig("admin"));
  }

  // The desktop configuration of the Admin whose files are under `who`.
  std::string desktopConfig(const std::string& who, const std::string& extra = "") {
    return PairedHomeTest::desktopConfig({connection("agent-1", instance_)}, who, extra);
  }

  // exec on agent-1 printing `word` (with the words `extra` before "--");
  // expects it to succeed.
  void execEcho(const std::string& word, const Words& extra = {}) {
    Words args = {"exec", "agent-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", "echo", word});
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << word << ": " << r.err;
    EXPECT_EQ(r.out, word + "\n");
    EXPECT_EQ(r.err, "");
  }

  // The next `n` session reports (each ends one session or logical stream).
  static std::vector<Report> sessions(testagent::AgentProcess& agent, size_t n) {
    std::vector<Report> out;
    while (out.size() < n) {
      auto r = agent.Next("session");
      EXPECT_TRUE(r) << "only " << out.size() << " of " << n << " session reports";
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }

  // The broker's count of pooled parents, once it reads `want` (a parent
  // closes on its own watcher's tick); the last answer otherwise.
  std::string statusUntil(int want) {
    const std::string line = "Core status: " + std::to_string(want) + " cached endpoint connections\n";
    std::string last;
    for (int i = 0; i < 600; ++i) {
      RunResult r = run({"core", "status"});
      last = r.out + r.err;
      if (last == line) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  std::string instance_;
};

TEST_F(PoolTest, ExecsOneAfterAnotherAndAtOnceShareOnePooledParent) {
  auto& agent = startAgent();
  for (int i = 0; i < 2; ++i) execEcho("one-after-another-" + std::to_string(i));
  // The session a command reports is its logical stream's own.
  RunResult json = run({"exec", "agent-1", "--json", "--", "true"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string reported = nlohmann::json::parse(json.out)["result"]["session_id"];
  {
    std::vector<std::future<void>> running;
    for (int i = 0; i < 4; ++i)
      running.push_back(std::async(std::launch::async, [this, i] { execEcho("at-once-" + std::to_string(i)); }));
  }
  EXPECT_EQ(statusUntil(1), "Core status: 1 cached endpoint connections\n");

  auto parent = agent.Next("multiplex");
  ASSERT_TRUE(parent);
  const std::string parent_id = (*parent)["session_id"];
  EXPECT_EQ((*parent)["diagnostic"], "path");
  std::set<std::string> ids{parent_id};
  for (const Report& r : sessions(agent, 7)) {
    EXPECT_EQ(r["stream_type"], "shell");
    EXPECT_EQ(r["parent_session_id"], parent_id) << r.dump();
    EXPECT_EQ(r["error"], "") << r.dump();
    ids.insert(r["session_id"]);
  }
  EXPECT_EQ(ids.size(), 8u) << "each logical stream has an identifier of its own";
  EXPECT_TRUE(ids.contains(reported)) << reported;
  EXPECT_NE(reported, parent_id);

  // Stopping the broker closes the parent, which carried every stream.
  RunResult stopped = run({"core", "stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  auto ended = agent.Next("session");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["session_id"], parent_id);
  EXPECT_EQ((*ended)["multiplexed"], true);
  EXPECT_EQ((*ended)["logical_streams"], 7);
}

// A broker killed outright leaves its socket file behind. While a live
// process holds the broker lock beside it, the file may be that process's
// and is reported, not touched; once nobody holds the lock, the next
// device command replaces the file with a new broker's socket and works.
TEST_F(PoolTest, TheNextCommandReplacesACrashedBrokerThatNoLiveProcessOwns) {
  startAgent();
  execEcho("before-the-crash");
  const std::vector<std::string> sockets = BrokerSockets(home_);
  ASSERT_EQ(sockets.size(), 1u);
  const std::string socket = sockets[0];
  const pid_t crashed = ListenerOf(socket);
  ASSERT_GT(crashed, 1);
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  for (int i = 0; i < 1500 && ListenerOf(socket) != -1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ListenerOf(socket), -1);
  struct stat left {};
  {
    BrokerLockHolder owner(socket);
    ASSERT_TRUE(owner.Held()) << "the killed broker still holds its lock";
    ASSERT_EQ(::lstat(socket.c_str(), &left), 0);
    RunResult refused = run({"exec", "agent-1", "--", "echo", "refused"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "brantel: Core broker socket is unavailable; restart its owning process or remove the private socket "
              "only after confirming the process has stopped\n");
    struct stat kept {};
    ASSERT_EQ(::lstat(socket.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, left.st_ino);
  }
  execEcho("after-the-crash");
  const pid_t next = ListenerOf(socket);
  EXPECT_GT(next, 1);
  EXPECT_NE(next, crashed);
}

TEST_F(PoolTest, AnAgentWithoutMultiplexingGetsFreshSessions) {
  auto& agent = startAgent({"--no-multiplex"});
  for (int i = 0; i < 3; ++i) execEcho("fresh-" + std::to_string(i));
  EXPECT_EQ(statusUntil(0), "Core status: 0 cached endpoint connections\n");

  // The broker asked once (the path question, then, as that answer was
  // empty, the multiplexing question) and then opened a session per exec.
  std::vector<std::string> questions;
  int shells = 0;
  for (const Report& r : sessions(agent, 5)) {
    EXPECT_EQ(r["parent_session_id"], "") << r.dump();
    EXPECT_EQ(r["multiplexed"], false) << r.dump();
    EXPECT_EQ(r["error"], "") << r.dump();
    if (r["stream_type"] == "diagnostic") questions.push_back(r["diagnostic"]);
    if (r["stream_type"] == "shell") ++shells;
  }
  EXPECT_EQ(questions, (std::vector<std::string>{"path", "multiplex"}));
  EXPECT_EQ(shells, 3);
}

TEST_F(PoolTest, APairingWithoutTheDiagnosticSwitchGetsFreshSessions) {
  // Only a delegated pairing can lack the switch: alice delegates the shell
  // without it to bob, whose own configuration names agent-1.
  const std::string grant = delegate("bob", instance_, {"--allow-shell", "--allow-diagnostic=false"});
  ASSERT_FALSE(grant.empty());
  const std::string bob_config = home_.WriteFile("bob.json", desktopConfig("bob"));

  auto& agent = startAgent({"--delegation", grant});
  for (int i = 0; i < 2; ++i) execEcho("delegated-" + std::to_string(i), {"--config", bob_config});
  EXPECT_EQ(statusUntil(0), "Core status: 0 cached endpoint connections\n");
  // Only the two shells: no diagnostic session was asked anything.
  for (const Report& r : sessions(agent, 2)) {
    EXPECT_EQ(r["stream_type"], "shell") << r.dump();
    EXPECT_EQ(r["admin_subject"], "bob") << r.dump();
    EXPECT_EQ(r["parent_session_id"], "") << r.dump();
    EXPECT_EQ(r["error"], "") << r.dump();
  }
}

TEST_F(PoolTest, ARefreshingProbeNoticesAnAgentThatNowAnnouncesICEVersion3) {
  // The Agent announces ICE version 2 without a UDP path, and version 3
  // from its second path answer on, under the live relay parent.
  startAgent({"--ice-version", "2", "--ice-path-unavailable", "--ice-version-later", "3"});
  // The path reason of a logical stream on the pooled parent, as inspect
  // shows it, once it reads `want` (the last one read otherwise).
  auto reasonUntil = [&](const std::string& want, std::chrono::seconds within) {
    std::string last;
    for (const auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(500ms)) {
      RunResult r = run({"inspect", "agent-1", "--json"});
      if (r.exitCode != 0) {
        last = r.err;
        continue;
      }
      const auto result = nlohmann::json::parse(r.out)["result"];
      last = result.value("path_state", "") + "/" + result.value("path_reason", "");
      if (last == want) break;
    }
    return last;
  };
  // The first probe finds no UDP path and keeps the relay, to try again
  // after its back-off (30 s and up to a fifth more) ...
  EXPECT_EQ(reasonUntil("relay/udp-unreachable", 60s), "relay/udp-unreachable");
  // ... when the refreshing probe's new answer names version 3: the entry
  // stores it and backs off again rather than probing with the old one.
  EXPECT_EQ(reasonUntil("relay/direct-discovery-updated", 60s), "relay/direct-discovery-updated");
  EXPECT_EQ(statusUntil(1), "Core status: 1 cached endpoint connections\n");
}

// Someone else answers at the address the Agent offers for its direct
// listener. One that shows no credentials at all (it resets, stays silent
// or sends something that is not TLS) leaves the device on the relay, its
// path reason "direct-unreachable"; one that presents another certificate
// blocks it.
TEST_F(PoolTest, AnImpostorAtTheDirectAddress) {
  struct Case {
    std::string name;
    Words switches;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"a reset", {"--direct-impostor", "reset"}, false},
      {"silence", {"--direct-impostor", "stall"}, false},
      {"bytes that are not TLS", {"--direct-impostor", "garbage"}, false},
      {"another certificate", {"--direct-other-certificate"}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Words switches = {"--direct-listen", "127.0.0.1:0"};
    switches.insert(switches.end(), tc.switches.begin(), tc.switches.end());
    startAgent(switches);
    // The first command starts the probe (a probe that fails closed may cut
    // it short).
    RunResult first = run({"exec", "agent-1", "--", "echo", "first"});
    if (tc.blocked) {
      // Once the probe has failed closed, every command fails with its error.
      RunResult r;
      for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(500ms)) {
        r = run({"exec", "agent-1", "--", "echo", "later"});
        if (r.exitCode == 77) break;
      }
      EXPECT_EQ(r.exitCode, 77) << r.err;
      EXPECT_THAT(r.err, ::testing::StartsWith("brantel: optional path authentication/protocol failed closed: "
                                               "dual-identity session failed closed: "));
      EXPECT_THAT(r.err, ::testing::HasSubstr("certificate verify failed"));
    } else {
      EXPECT_EQ(first.exitCode, 0) << first.err;
      EXPECT_EQ(first.out, "first\n");
      // The path reason once the probe has ended, as inspect shows it.
      std::string last;
      for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(500ms)) {
        RunResult r = run({"inspect", "agent-1", "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto result = nlohmann::json::parse(r.out)["result"];
        last = result.value("path_state", "") + "/" + result.value("path_reason", "");
        if (last != "probing/direct-probing") break;
      }
      EXPECT_EQ(last, "relay/direct-unreachable");
      execEcho("after-" + tc.switches.back());
      EXPECT_EQ(statusUntil(1), "Core status: 1 cached endpoint connections\n");
    }
    ASSERT_EQ(run({"core", "stop"}).exitCode, 0);
  }
}

TEST_F(PoolTest, AChangedTokenFileClosesThePooledParent) {
  auto& agent = startAgent();
  execEcho("before");
  auto first = agent.Next("multiplex");
  ASSERT_TRUE(first);
  EXPECT_EQ(statusUntil(1), "Core status: 1 cached endpoint connections\n");

  // The relay would refuse this token; the parent, already joined, closes
  // because its key changed, not because of the relay.
  writeToken("another-token");
  auto logical = agent.Next("session");
  ASSERT_TRUE(logical);
  EXPECT_EQ((*logical)["parent_session_id"], (*first)["session_id"]);
  auto ended = agent.Next("session");
  ASSERT_TRUE(ended) << "the parent did not close";
  EXPECT_EQ((*ended)["session_id"], (*first)["session_id"]);
  EXPECT_EQ((*ended)["multiplexed"], true);
  EXPECT_EQ(statusUntil(0), "Core status: 0 cached endpoint connections\n");

  // With the relay's token again, the next exec makes a new parent.
  writeToken(relay_->Token());
  execEcho("after");
  auto second = agent.Next("multiplex");
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["session_id"], (*first)["session_id"]);
  auto on_second = agent.Next("session");
  ASSERT_TRUE(on_second);
  EXPECT_EQ((*on_second)["parent_session_id"], (*second)["session_id"]);
  EXPECT_EQ(statusUntil(1), "Core status: 1 cached endpoint connections\n");
}

TEST_F(PoolTest, TwoConnectionKeysKeepTwoParentsAtOnce) {
  // Another idle time is another connection key, so another pool entry.
  const std::string other = home_.WriteFile("idle.json", desktopConfig("admin", R"("connection_idle_minutes": 30, )"));
  auto& agent = startAgent();
  execEcho("default-key");
  execEcho("other-key", {"--config", other});
  EXPECT_EQ(statusUntil(2), "Core status: 2 cached endpoint connections\n");
  auto first = agent.Next("multiplex");
  auto second = agent.Next("multiplex");
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["session_id"], (*second)["session_id"]);
  std::set<std::string> parents;
  for (const Report& r : sessions(agent, 2)) parents.insert(r["parent_session_id"]);
  EXPECT_EQ(parents, (std::set<std::string>{(*first)["session_id"], (*second)["session_id"]}));

  // Both go with the broker.
  ASSERT_EQ(run({"core", "stop"}).exitCode, 0);
  std::set<std::string> ended;
  for (const Report& r : sessions(agent, 2)) {
    EXPECT_EQ(r["multiplexed"], true) << r.dump();
    ended.insert(r["session_id"]);
  }
  EXPECT_EQ(ended, parents);
}

}  // namespace
}  // namespace brantel::e2e
