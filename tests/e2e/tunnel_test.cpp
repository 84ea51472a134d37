// tunnel as a user runs it: the real brantel executable on a terminal of
// its own, the Core broker, the Node test relay and the test Agent program
// forwarding to servers of this test behind it, reached by real clients
// (our sockets and curl).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/netio/socket.h"
#include "tests/e2e/broker_guard.h"
#include "tests/e2e/loopback_sshd.h"
#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"
#include "tests/e2e/paired_home.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"
#include "tests/peers/tcp/server.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string readAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  while (auto n = c.Read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

// A TCP server on loopback serving every connection on a thread of its
// own with `serve`; it counts the connections it accepted.
// One HTTP/1.1 exchange.
void http(netio::Conn& c) {
  std::string request;
  uint8_t buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(buf);
    if (!n) return;
    request.append(reinterpret_cast<char*>(buf), *n);
  }
  const std::string body = "hello over the tunnel\n";
  (void)base::WriteFull(c, bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
}

// The targets: the pairing grants all four; the Agent serves the first
// three (the echo server behind 127.0.0.1:7, HTTP behind 127.0.0.1:80) and
// refuses 127.0.0.1:9 as not authorized on its side.
const Words kGrants = {"--tcp-target", "127.0.0.1:22", "--tcp-target", "127.0.0.1:7",
                       "--tcp-target", "127.0.0.1:80", "--tcp-target", "127.0.0.1:9"};

class TunnelTest : public PairedHomeTest {
 protected:
  void SetUp() override {
    SetUpAdmin();
    agent1_ = pair("agent-1", kGrants);
    ASSERT_FALSE(agent1_.empty());
    writeDesktopConfig(desktopConfig());
    startAgent({});
  }

  // (Re)starts the test Agent program for agent-1, with `extra` switches.
  void startAgent(const Words& extra) {
    Words args = {"--tcp-target", "127.0.0.1:22", "--tcp-target", "127.0.0.1:7", "--tcp-target", "127.0.0.1:80",
                  "--tcp-dial", "127.0.0.1:7=" + echo_.Address(), "--tcp-dial", "127.0.0.1:80=" + http_.Address()};
    args.insert(args.end(), extra.begin(), extra.end());
    PairedHomeTest::startAgent(args);
  }

  std::string desktopConfig(const std::string& agent1_extra = "") {
    return PairedHomeTest::desktopConfig({connection("agent-1", agent1_, "route-1", agent1_extra),
                                          connection("closed-box", "closed-instance", "route-1",
                                                     R"(, "tunnel_enabled": false)")});
  }

  // The environment of the tunnel commands.
  virtual Environment tunnelEnv() { return home_.Env(); }
  std::unique_ptr<PtyProcess> startTunnel(const Words& words) {
    Words args = {"tunnel"};
    args.insert(args.end(), words.begin(), words.end());
    return std::make_unique<PtyProcess>(BrantelBinary(), args, tunnelEnv());
  }
  // The ready envelope of a --json tunnel.
  nlohmann::ordered_json waitReadyJSON(PtyProcess& p) {
    nlohmann::ordered_json ready;
    EXPECT_TRUE(p.WaitFor(
        [&](const std::string& screen, const std::string&) {
          const size_t end = screen.find("\r\n");
          if (end == std::string::npos) return false;
          ready = nlohmann::ordered_json::parse(screen.substr(0, end));
          return true;
        },
        90s))
        << p.Screen() << p.Stderr();
    return ready;
  }

  // The ready line's listen address.
  std::string waitReady(PtyProcess& p, const std::string& target) {
    const std::regex ready("tunnel listening=(127\\.0\\.0\\.1:[0-9]+) target=" + std::regex_replace(target, std::regex("\\."), "\\.") + "\r\n");
    std::smatch m;
    const bool seen = p.WaitFor(
        [&](const std::string& screen, const std::string&) { return std::regex_search(screen, m, ready); }, 90s);
    EXPECT_TRUE(seen) << p.Screen() << p.Stderr();
    if (!seen) return "";
    std::string screen = p.Screen();
    std::regex_search(screen, m, ready);
    return m[1].str();
  }

  std::shared_ptr<netio::SocketConn> dial(const std::string& address) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto c = netio::DialTCP(ctx, address);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // Whether a held connection reached the echo server as its `n`th (true)
  // or was closed by the tunnel at once (false).
  bool servedOrClosed(netio::SocketConn& c, int n) {
    uint8_t buf[64];
    struct Clear {
      netio::SocketConn& c;
      ~Clear() { (void)c.SetReadDeadline(netio::TimePoint{}); }
    } clear{c};
    for (int i = 0; i < 600; ++i) {
      if (echo_.Accepted() >= n) return true;
      (void)c.SetReadDeadline(netio::Clock::now() + 100ms);
      auto r = c.Read(buf);
      if (!r && !base::Is(r.error(), base::ErrTimeout())) return echo_.Accepted() >= n;
    }
    return false;
  }

  // A tunnel (`words`) to `target` that the Agent refuses: the connection
  // ends at once and the tunnel shows the Agent's reason (as `shown`, the
  // whole line), then ends on SIGINT.
  void expectAgentRefusal(const Words& words, const std::string& target,
                          const std::string& shown = "target-not-authorized") {
    auto refused = startTunnel(words);
    const std::string listen = waitReady(*refused, target);
    ASSERT_FALSE(listen.empty());
    auto c = dial(listen);
    ASSERT_TRUE(c);
    EXPECT_EQ(readAll(*c), "");
    const std::string line = "brantel: forwarded connection failed: TCP forward rejected: " + shown;
    auto whole_line = [&](const std::string& err) {
      const size_t at = err.find(line);
      return at != std::string::npos && err.find_first_of("\r\n", at) == at + line.size();
    };
    EXPECT_TRUE(refused->WaitFor([&](const std::string&, const std::string& err) { return whole_line(err); }, 60s))
        << refused->Stderr();
    refused->Signal(SIGINT);
    EXPECT_EQ(refused->Wait(60s), 0) << refused->Stderr();
  }

  testpeers::TCPServer echo_{testpeers::EchoAfterHalfClose};
  testpeers::TCPServer http_{http};
  std::string agent1_;
};

TEST_F(TunnelTest, ForwardsWithHalfCloseKeepsFourAtATimeAndEndsWellOnSigint) {
  auto tunnel = startTunnel({"agent-1", "--target", "127.0.0.1:7"});
  const std::string listen = waitReady(*tunnel, "127.0.0.1:7");
  ASSERT_FALSE(listen.empty());
  EXPECT_NE(listen, "127.0.0.1:0");

  // Our side half-closes first; the answer still comes back.
  auto a = dial(listen);
  ASSERT_TRUE(a);
  ASSERT_TRUE(base::WriteFull(*a, bytes("ping")));
  ASSERT_TRUE(a->CloseWrite());
  EXPECT_EQ(readAll(*a), "echo: ping");

  // Four held connections fill the slots; a fifth is closed at once and
  // never reaches the Agent.
  // (The slot of an ended forward is free once that forward has been
  // recorded and closed: a connection that comes a moment before is
  // closed at once, and is made again.)
  std::vector<std::shared_ptr<netio::SocketConn>> held;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<netio::SocketConn> c;
    for (int attempt = 0; attempt < 100 && !c; ++attempt) {
      c = dial(listen);
      ASSERT_TRUE(c);
      ASSERT_TRUE(base::WriteFull(*c, bytes("hold")));
      if (!servedOrClosed(*c, 2 + i)) c.reset();
    }
    ASSERT_TRUE(c) << echo_.Accepted() << "\n" << tunnel->Stderr();
    held.push_back(c);
  }
  ASSERT_EQ(echo_.Accepted(), 5);
  auto fifth = dial(listen);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(readAll(*fifth), "");
  EXPECT_EQ(echo_.Accepted(), 5);

  // Once one of the four ends, a new connection is served (its slot is
  // free once the ended forward has been recorded and closed).
  ASSERT_TRUE(held[0]->CloseWrite());
  EXPECT_EQ(readAll(*held[0]), "echo: hold");
  std::string again;
  for (int attempt = 0; attempt < 200 && again.empty(); ++attempt) {
    auto c = dial(listen);
    ASSERT_TRUE(c);
    if (!base::WriteFull(*c, bytes("again")) || !c->CloseWrite()) continue;
    again = readAll(*c);
    if (again.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, "echo: again");

  // SIGINT with three forwards running: a normal end; they are cut and
  // recorded as failed, but the stop ended them, so none is reported as a
  // failed connection.
  tunnel->Signal(SIGINT);
  EXPECT_EQ(tunnel->Wait(60s), 0) << tunnel->Stderr();
  for (auto& c : held) (void)c->Close();

  int started = 0, completed = 0, failed = 0;
  for (const auto& e : auditEntries()) {
    EXPECT_EQ(e["type"], "tcp-forward");
    EXPECT_EQ(e["agent_subject"], "agent-1");
    const std::string result = e["result"];
    started += result == "started";
    completed += result == "completed";
    if (result == "failed") {
      ++failed;
      EXPECT_EQ(e["reason_code"], "forward-failed");
    }
  }
  EXPECT_EQ(started, 6);
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(tunnel->Stderr(), "");
}

// A forwarded connection that reaches --max-duration is cut and recorded
// as failed; its lifetime ended it, so nothing is reported; the tunnel
// serves on.
TEST_F(TunnelTest, AConnectionCutAtItsMaximumDurationIsNotReportedAsFailed) {
  auto tunnel = startTunnel({"agent-1", "--target", "127.0.0.1:7", "--max-duration", "2s"});
  const std::string listen = waitReady(*tunnel, "127.0.0.1:7");
  ASSERT_FALSE(listen.empty());
  auto held = dial(listen);
  ASSERT_TRUE(held);
  ASSERT_TRUE(base::WriteFull(*held, bytes("hold")));
  // The echo server answers only after our half-close, which never comes:
  // the tunnel ends the connection when its lifetime is over.
  EXPECT_EQ(readAll(*held), "");
  auto results = [&] {
    std::vector<std::string> out;
    for (const auto& e : auditEntries()) out.push_back(e["result"]);
    return out;
  };
  for (int i = 0; i < 300 && results().size() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(results(), (std::vector<std::string>{"started", "failed"}));

  // The next connection is served as usual.
  auto next = dial(listen);
  ASSERT_TRUE(next);
  ASSERT_TRUE(base::WriteFull(*next, bytes("ping")));
  ASSERT_TRUE(next->CloseWrite());
  EXPECT_EQ(readAll(*next), "echo: ping");
  tunnel->Signal(SIGINT);
  EXPECT_EQ(tunnel->Wait(60s), 0) << tunnel->Stderr();
  EXPECT_EQ(tunnel->Stderr(), "");
}

TEST_F(TunnelTest, JsonReadyEnvelopeCarriesHttpAndAnAgentRefusalIsShown) {
  auto tunnel = startTunnel({"agent-1", "--json", "--target", "127.0.0.1:80", "--max-duration", "1m"});
  nlohmann::ordered_json ready = waitReadyJSON(*tunnel);
  ASSERT_TRUE(ready.is_object());
  std::vector<std::string> keys;
  for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "ok", "operation", "device", "result"}));
  EXPECT_EQ(ready["schema"], "brantel.cli/v1");
  EXPECT_EQ(ready["ok"], true);
  EXPECT_EQ(ready["operation"], "tunnel.ready");
  EXPECT_EQ(ready["device"], (nlohmann::ordered_json{{"subject", "agent-1"}, {"instance", agent1_}}));
  const std::string listen = ready["result"]["listen"];
  EXPECT_TRUE(std::regex_match(listen, std::regex("127\\.0\\.0\\.1:[1-9][0-9]*"))) << listen;
  EXPECT_EQ(ready["result"], (nlohmann::ordered_json{{"mode", "agent"}, {"listen", listen}, {"target", "127.0.0.1:80"}}));

  RunOptions curl;
  curl.env = BaseEnvironment();
  curl.timeout = 60s;
  RunResult got = RunProgram("/usr/bin/curl", {"-sS", "--max-time", "50", "http://" + listen + "/"}, curl);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "hello over the tunnel\n");
  tunnel->Signal(SIGTERM);
  EXPECT_EQ(tunnel->Wait(60s), 0) << tunnel->Stderr();

  // Authorized here, refused by the Agent.
  expectAgentRefusal({"agent-1", "--target", "127.0.0.1:9"}, "127.0.0.1:9");
}

TEST_F(TunnelTest, AnAgentsRefusalCodeIsEscapedInItsLine) {
  // The code is the Agent's: its controls are written as \xHH, so that it
  // can neither drive the terminal nor end the line early.
  startAgent({"--forward-refuse", "no\x1b[2J\x1b]0;owned\x07\nbrantel: forged"});
  expectAgentRefusal({"agent-1", "--target", "127.0.0.1:7"}, "127.0.0.1:7",
                     R"(no\x1b[2J\x1b]0;owned\x07\x0abrantel: forged)");
}

TEST_F(TunnelTest, ADelegateForwardsOnlyToTheTargetsOfItsGrant) {
  // alice's pairing grants four targets; bob gets the echo target and the
  // one that the Agent itself does not serve.
  const std::string grant =
      delegate("bob", agent1_, {"--allow-tcp-target", "127.0.0.1:7", "--allow-tcp-target", "127.0.0.1:9"});
  ASSERT_FALSE(grant.empty());
  const std::string bob =
      home_.WriteFile("bob.json", PairedHomeTest::desktopConfig({connection("agent-1", agent1_)}, "bob"));
  auto& agent = PairedHomeTest::startAgent(
      {"--tcp-target", "127.0.0.1:22", "--tcp-target", "127.0.0.1:7", "--tcp-target", "127.0.0.1:80", "--tcp-dial",
       "127.0.0.1:7=" + echo_.Address(), "--tcp-dial", "127.0.0.1:80=" + http_.Address(), "--delegation", grant});

  // Its own target goes through the Agent, under the grant.
  auto tunnel = startTunnel({"agent-1", "--config", bob, "--target", "127.0.0.1:7"});
  const std::string listen = waitReady(*tunnel, "127.0.0.1:7");
  ASSERT_FALSE(listen.empty());
  auto c = dial(listen);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteFull(*c, bytes("bob's")));
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_EQ(readAll(*c), "echo: bob's");
  std::optional<nlohmann::json> session;
  while ((session = agent.Next("session")) && (*session)["stream_type"] != "tcp-forward") {
  }
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["admin_subject"], "bob");
  EXPECT_EQ((*session)["error"], "");
  EXPECT_EQ((*session)["grant_id"].get<std::string>().size(), 32u);

  // A granted target that the Agent does not serve for alice either is
  // refused by the Agent.
  tunnel->Signal(SIGTERM);
  EXPECT_EQ(tunnel->Wait(60s), 0) << tunnel->Stderr();
  expectAgentRefusal({"agent-1", "--config", bob, "--target", "127.0.0.1:9"}, "127.0.0.1:9");

  // alice's other targets are refused before any session.
  for (const std::string target : {"127.0.0.1:80", "127.0.0.1:22"}) {
    RunResult other = run({"tunnel", "agent-1", "--config", bob, "--target", target});
    EXPECT_EQ(other.exitCode, 77) << other.err;
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, "brantel: target-not-authorized: device agent-1 does not authorize " + target +
                             " for direct Agent forwarding; use an authorized target or an enabled Owner SSH "
                             "forward; the global Owner switch does not change Agent pairing permissions\n");
  }
}

TEST_F(TunnelTest, TheExplicitRelayRoadHasNoDeviceAndRunsUntilASignal) {
  auto tunnel = startTunnel({"--state", path("admin/state.json"), "--key-dir", path("admin/keys"), "--key-store",
                             "file", "--relay", relay_->URL(), "--route", "route-1", "--token-file", path("token"),
                             "--relay-ca", relay_->CAFile(), "--agent-subject", "agent-1", "--agent-instance",
                             agent1_, "--json", "--target", "127.0.0.1:7"});
  nlohmann::ordered_json ready = waitReadyJSON(*tunnel);
  ASSERT_TRUE(ready.is_object());
  EXPECT_FALSE(ready.contains("device"));
  EXPECT_EQ(ready["operation"], "tunnel.ready");
  auto c = dial(ready["result"]["listen"]);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteFull(*c, bytes("fresh")));
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_EQ(readAll(*c), "echo: fresh");
  tunnel->Signal(SIGTERM);
  EXPECT_EQ(tunnel->Wait(60s), 0) << tunnel->Stderr();
  EXPECT_TRUE(BrokerSockets(home_).empty());
}

TEST_F(TunnelTest, RefusalsAndTheirExitCodes) {
  // A port in use on loopback.
  auto busy = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::string busy_address = (*busy)->Addr().String();
  const std::string usage =
      "brantel: usage: brantel tunnel DEVICE [--json] --target IP:PORT [--listen LOOPBACK:PORT] "
      "[--max-duration DURATION]\n";
  struct Case {
    std::string name;
    Words args;
    int exitCode;
    std::string err;  // a regular expression when it starts with "~"
  };
  const std::vector<Case> cases = {
      {"no target", {"tunnel", "agent-1"}, 64, usage},
      {"a word left over", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "extra"}, 64, usage},
      {"max duration above 30 minutes", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "--max-duration", "31m"}, 64,
       usage},
      {"lifetime above 30 minutes", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "--timeout", "31m"}, 64,
       "brantel: tunnel requires connect timeout up to 5m and lifetime up to 30m\n"},
      {"listen on every interface", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "--listen", "0.0.0.0:0"}, 64,
       "brantel: listen address must be a canonical loopback IP:port\n"},
      {"a padded loopback", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "--listen", "127.000.0.1:0"}, 64,
       "brantel: listen address must be a canonical loopback IP:port\n"},
      {"a host name as target", {"tunnel", "agent-1", "--target", "localhost:7"}, 64,
       "brantel: target must be a canonical reachable IP:port\n"},
      {"a target outside the pairing", {"tunnel", "agent-1", "--target", "127.0.0.1:2222"}, 77,
       "brantel: target-not-authorized: device agent-1 does not authorize 127.0.0.1:2222 for direct Agent "
       "forwarding; use an authorized target or an enabled Owner SSH forward; the global Owner switch does not "
       "change Agent pairing permissions\n"},
      // Refused before any listener: the busy port does not matter.
      {"the tunnel switched off", {"tunnel", "closed-box", "--target", "127.0.0.1:7", "--listen", busy_address}, 77,
       "brantel: TCP Tunnel is disabled for this device in Desktop Settings\n"},
      {"a port in use", {"tunnel", "agent-1", "--target", "127.0.0.1:7", "--listen", busy_address}, 69,
       "~brantel: listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address already in use\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err.substr(1)))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  RunResult json = run({"tunnel", "closed-box", "--json", "--target", "127.0.0.1:7"});
  EXPECT_EQ(json.exitCode, 77);
  EXPECT_EQ(json.out, "");
  auto j = nlohmann::json::parse(json.err);
  EXPECT_EQ(j["error"]["category"], "authorization");
  EXPECT_EQ(j["error"]["code"], "tunnel_disabled");
  EXPECT_EQ(auditEntries().size(), 0u);
}

// The Owner SSH forward against a real OpenSSH server: a private sshd on
// loopback that the test Agent connects for the pairing's 127.0.0.1:22, the
// system ssh client and ssh-agent holding the test key, its host key pinned
// under the device's alias.
class OwnerForwardTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    if (HasFatalFailure()) return;
    sshd_ = std::make_unique<LoopbackSSHD>(path("ssh"), "build-box");
    ASSERT_TRUE(sshd_->Started());
    user_ = sshd_->User();
    startAgent({"--tcp-dial", "127.0.0.1:22=" + sshd_->Address()});
    ownerConfig(user_);
  }
  void TearDown() override {
    sshd_.reset();
    TunnelTest::TearDown();
  }

  // agent-1 with Owner access as `user`.
  void ownerConfig(const std::string& user) {
    home_.WriteFile(".config/brantel/desktop/config.json",
                    desktopConfig(R"(, "owner_enabled": true, "owner_host_alias": "build-box", "owner_ssh_user": ")" +
                                  user + "\""));
  }
  Environment tunnelEnv() override { return sshd_->ClientEnv(home_.Env()); }
  void addKey() { sshd_->AddKey(); }
  std::vector<std::string> ownerResults() {
    std::vector<std::string> out;
    for (const auto& e : auditEntries())
      if (e["type"] == "privileged-action") {
        EXPECT_EQ(e["action"], "owner-ssh:tcp-forward");
        out.push_back(e["result"]);
      }
    return out;
  }

  std::string user_;
  std::unique_ptr<LoopbackSSHD> sshd_;
};

TEST_F(OwnerForwardTest, ReachesATargetOutsideThePairingAndEndsWhenTheAccountChanges) {
  addKey();
  // The echo server, as the device sees it: not one of the pairing's targets.
  auto tunnel = startTunnel({"agent-1", "--json", "--target", echo_.Address()});
  nlohmann::ordered_json ready = waitReadyJSON(*tunnel);
  ASSERT_TRUE(ready.is_object()) << tunnel->Stderr();
  EXPECT_EQ(ready["result"]["mode"], "owner-ssh");
  EXPECT_EQ(ready["result"]["target"], echo_.Address());
  auto c = dial(ready["result"]["listen"]);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteFull(*c, bytes("through ssh")));
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_EQ(readAll(*c), "echo: through ssh");
  EXPECT_EQ(ownerResults(), (std::vector<std::string>{"started"}));

  // Another Owner account in the desktop settings: the guard ends the
  // forward within about a second, as a normal end.
  ownerConfig("someone-else");
  EXPECT_EQ(tunnel->Wait(15s), 0) << tunnel->Stderr();
  EXPECT_EQ(ownerResults(), (std::vector<std::string>{"started", "completed"}));
}

TEST_F(OwnerForwardTest, AKeyMissingFromTheAgentAndABusyPortAreRefused) {
  RunOptions o{.env = tunnelEnv(), .timeout = 120s};
  RunResult r = RunProgram(BrantelBinary(), {"tunnel", "agent-1", "--target", echo_.Address()}, o);
  EXPECT_EQ(r.exitCode, 77) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "brantel: owner-forward-unavailable: check SSH host pin, public-key access and forwarding policy: "))
      << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(ownerResults(), (std::vector<std::string>{"started", "failed"}));

  auto busy = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  RunResult conflict = RunProgram(
      BrantelBinary(), {"tunnel", "agent-1", "--json", "--target", echo_.Address(), "--listen", (*busy)->Addr().String()},
      o);
  EXPECT_EQ(conflict.exitCode, 69) << conflict.err;
  auto j = nlohmann::json::parse(conflict.err);
  EXPECT_EQ(j["error"]["code"], "local_port_conflict");
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("local-port-conflict: ")) << j.dump();
  // Refused before any audit record.
  EXPECT_EQ(ownerResults(), (std::vector<std::string>{"started", "failed"}));
}

}  // namespace
}  // namespace brantel::e2e
