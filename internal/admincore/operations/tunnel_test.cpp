// Agent tunnels and single forwards of the admin client against the
// in-process test Agent through the Node test relay: the checks before any
// listener, one forwarded connection end to end with its audit pair, and
// failures that reach the caller and the audit log.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/admincore/session_testing.h"
#include "internal/netio/socket.h"
#include "tests/peers/agent/forward_agent.h"
#include "tests/peers/tcp/server.h"

namespace brantel::admincore {
namespace {

std::vector<nlohmann::json> auditLines(const Pairing& pairing) {
  std::vector<nlohmann::json> out;
  std::ifstream in(pairing.Join("audit.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string readAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  while (auto n = c.Read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}


// The Agent of one forward on a fresh route.
struct ForwardingAgent {
  ForwardingAgent(const RelayProcess& relay, Pairing& pairing, testagent::ForwardConfig forward)
      : route(uniqueRoute()), report(std::make_shared<testagent::ForwardReport>()) {
    testagent::Config config = pairing.AgentConfig();
    config.serve_stream = [forward, out = report](const base::Context& ctx, testagent::Report&, netio::Conn& s) {
      *out = testagent::ServeForward(ctx, s, forward);
    };
    agent = std::make_unique<RelayAgent>(relay, route, std::move(config));
  }
  std::string route;
  std::shared_ptr<testagent::ForwardReport> report;
  std::unique_ptr<RelayAgent> agent;
};

// A tunnel to 127.0.0.1:22, where an Agent of its own (on a fresh route)
// reaches an echo server; what the tunnel reports as failed connections
// is in `failures` (read once the tunnel has ended).
struct EchoTunnel {
  explicit EchoTunnel(const RelayProcess& relay) : relay(relay), agent(relay, pairing, echoForward(echo.Address())) {}
  static testagent::ForwardConfig echoForward(const std::string& echo) {
    testagent::ForwardConfig forward;
    forward.allowed = {"127.0.0.1:22"};
    forward.dial = {{"127.0.0.1:22", echo}};
    return forward;
  }
  // The running tunnel, or nullptr after a (test) failure.
  std::shared_ptr<TunnelService> start() {
    auto client = New(pairing.ConfigFor(relay, agent.route));
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    auto t = StartTunnel(*client, base::Background(), "127.0.0.1:0", "127.0.0.1:22", std::chrono::minutes(1),
                         [this](const base::Error& e) { failures.push_back(e.Text()); });
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }
  // A connection to `tunnel` that has sent `text`; nullptr after a (test)
  // failure.
  static std::shared_ptr<netio::SocketConn> sendTo(const base::Context& ctx, TunnelService& tunnel,
                                                   const std::string& text) {
    auto conn = netio::DialTCP(ctx, tunnel.Info().Listen);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn || !base::WriteFull(**conn, bytes(text))) return nullptr;
    return *conn;
  }

  const RelayProcess& relay;
  Pairing pairing;
  testpeers::TCPServer echo{testpeers::EchoAfterHalfClose};
  ForwardingAgent agent;
  std::vector<std::string> failures;
};

using Tunnels = SharedRelay;

TEST_F(Tunnels, StartChecksComeInOrderBeforeAnyListener) {
  Pairing pairing;
  state::PairingRecord rec = pairing.Record();
  rec.Permissions.TCPTargets = {"127.0.0.1:22", "[::1]:8080"};
  pairing.Put(rec);
  auto client = New(pairing.LocalConfig());
  ASSERT_TRUE(client);
  // A client whose state cannot be read: the checks before the pairing
  // still answer.
  Config missing = pairing.LocalConfig();
  missing.StatePath = pairing.Join("nowhere/state.json");
  auto unloaded = New(missing);
  ASSERT_TRUE(unloaded);

  const std::string listenText = "listen address must be a canonical loopback IP:port";
  const std::string targetText = "target must be a canonical exact IP:port";
  const std::string durationText = "tunnel duration must be between zero and 30 minutes";
  const auto thirty = std::chrono::nanoseconds(std::chrono::minutes(30));
  struct Case {
    std::string listen, target;
    std::chrono::nanoseconds duration;
    std::string want;  // "" for a started tunnel
  };
  const std::vector<Case> refusedEarly = {
      {"10.0.0.1:0", "127.0.0.1:22", thirty, listenText},
      {"0.0.0.0:0", "127.0.0.1:22", thirty, listenText},
      {"localhost:0", "127.0.0.1:22", thirty, listenText},
      {"127.000.0.1:0", "127.0.0.1:22", thirty, listenText},
      {"[::1]:00", "127.0.0.1:22", thirty, listenText},
      {"127.0.0.1:0", "127.0.0.1:0", thirty, targetText},
      {"127.0.0.1:0", "localhost:22", thirty, targetText},
      {"127.0.0.1:0", "127.000.0.1:22", thirty, targetText},
      {"127.0.0.1:0", "::1:8080", thirty, targetText},
      {"127.0.0.1:0", "127.0.0.1:22", std::chrono::nanoseconds(0), durationText},
      {"127.0.0.1:0", "127.0.0.1:22", thirty + std::chrono::nanoseconds(1), durationText},
  };
  for (const Case& c : refusedEarly) {
    SCOPED_TRACE(c.listen + " " + c.target);
    auto t = StartTunnel(*unloaded, base::Background(), c.listen, c.target, c.duration);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.want);
  }

  // Thirty minutes exactly pass; the pairing decides the rest.
  auto outside = StartTunnel(*client, base::Background(), "127.0.0.1:0", "127.0.0.1:2222", thirty);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(),
            "target-not-authorized: device agent-1 does not authorize 127.0.0.1:2222 for direct Agent forwarding; "
            "use an authorized target or an enabled Owner SSH forward; the global Owner switch does not change "
            "Agent pairing permissions");
  for (const std::string listen : {"127.0.0.1:0", "[::1]:0", "127.3.2.1:0"}) {
    SCOPED_TRACE(listen);
    auto t = StartTunnel(*client, base::Background(), listen, "[::1]:8080", thirty);
    ASSERT_TRUE(t) << t.error().Text();
    const TunnelInfo info = (*t)->Info();
    EXPECT_EQ(info.Mode, "agent");
    EXPECT_EQ(info.Target, "[::1]:8080");
    EXPECT_NE(info.Listen, listen);  // the chosen port
    EXPECT_EQ(info.Listen.substr(0, listen.size() - 1), listen.substr(0, listen.size() - 1));
    EXPECT_TRUE((*t)->Close());
    EXPECT_TRUE((*t)->Wait());
  }
  EXPECT_EQ(auditLines(pairing).size(), 0u);
}

TEST_F(Tunnels, AnEndedDelegationIsRefusedEvenForAnAuthorizedTarget) {
  Pairing pairing(fullPermission(), "delegation");
  auto client = New(pairing.LocalConfig());
  ASSERT_TRUE(client);
  auto t = StartTunnel(*client, base::Background(), "127.0.0.1:0", "127.0.0.1:22", std::chrono::minutes(1));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "delegated Agent authorization is outside its validity interval");
}

TEST_F(Tunnels, OneForwardedConnectionCarriesBothWaysAndIsAudited) {
  ASSERT_NE(relay_, nullptr);
  EchoTunnel et(*relay_);
  const auto& agent = et.agent;
  auto t = et.start();
  ASSERT_TRUE(t);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto conn = EchoTunnel::sendTo(ctx, *t, "hello");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->CloseWrite());
  EXPECT_EQ(readAll(*conn), "echo: hello");
  testagent::Report seen = agent.agent->Wait();
  EXPECT_EQ(seen.stream_type, "tcp-forward");
  EXPECT_EQ(agent.report->error, "");
  EXPECT_EQ(agent.report->request.Target, "127.0.0.1:22");
  // The forward's task has ended once its session has: the tunnel closes.
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Wait());
  EXPECT_TRUE(et.failures.empty());

  auto entries = auditLines(et.pairing);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["result"], "started");
  EXPECT_EQ(entries[1]["result"], "completed");
  EXPECT_EQ(entries[1]["bytes"], 5 + 11);
  for (const auto& e : entries) {
    EXPECT_EQ(e["type"], "tcp-forward");
    EXPECT_EQ(e["session_id"], seen.session_id);
    EXPECT_EQ(e["request_id"], agent.report->request.RequestID);
    EXPECT_EQ(e["agent_subject"], "agent-1");
    EXPECT_EQ(e["authorization_kind"], "direct-pairing");
  }
}

// Drain stops accepting and lets a forward that is ending finish on its
// own (audited "completed"); one that does not end is cut at the limit
// (audited "failed"), and, cut by the tunnel's end, is not reported as a
// failed connection.
TEST_F(Tunnels, DrainLetsRunningForwardsFinishAndCutsTheRestAtItsLimit) {
  ASSERT_NE(relay_, nullptr);
  struct Case {
    const char* name;
    bool half_close;  // our side ends first, so the forward can end on its own
    std::chrono::milliseconds limit;
    const char* result;
  };
  const Case cases[] = {{"an ending forward", true, std::chrono::seconds(20), "completed"},
                        {"a forward that does not end", false, std::chrono::milliseconds(300), "failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoTunnel et(*relay_);
    auto t = et.start();
    ASSERT_TRUE(t);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto conn = EchoTunnel::sendTo(ctx, *t, "hello");
    ASSERT_TRUE(conn);
    // The forward runs once the echo server has the connection.
    ASSERT_TRUE(et.echo.WaitAccepted(1));
    if (c.half_close) {
      ASSERT_TRUE(conn->CloseWrite());
    }

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(t->Drain(c.limit));
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.limit + std::chrono::seconds(10));
    auto entries = auditLines(et.pairing);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["result"], c.result);
    EXPECT_TRUE(et.failures.empty()) << et.failures[0];
    // Nothing is accepted any more.
    EXPECT_FALSE(netio::DialTCP(ctx, t->Info().Listen));
    if (c.half_close) {
      EXPECT_EQ(readAll(*conn), "echo: hello");
    }
    EXPECT_TRUE(t->Wait());
  }
}

TEST_F(Tunnels, ARefusedForwardFailsTheForwardAndIsAuditedAsFailed) {
  ASSERT_NE(relay_, nullptr);
  Pairing pairing;
  testagent::ForwardConfig forward;
  forward.allowed = {"127.0.0.1:22"};
  forward.faults.refuse_code = "busy";
  ForwardingAgent agent(*relay_, pairing, forward);
  auto client = New(pairing.ConfigFor(*relay_, agent.route));
  ASSERT_TRUE(client);
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair);
  // ForwardTCP takes any exact target: the Agent decides.
  EXPECT_EQ(ForwardTCP(*client, base::Background(), pair->first, "127.0.0.1:0", std::chrono::minutes(1)).error().Text(),
            "invalid exact TCP target or duration");
  EXPECT_EQ(
      ForwardTCP(*client, base::Background(), pair->first, "127.0.0.1:22", std::chrono::minutes(31)).error().Text(),
      "invalid exact TCP target or duration");
  auto st = ForwardTCP(*client, base::Background(), pair->first, "127.0.0.1:22", std::chrono::minutes(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "TCP forward rejected: busy");
  agent.agent->Wait();
  auto entries = auditLines(pairing);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["result"], "started");
  EXPECT_EQ(entries[1]["result"], "failed");
  EXPECT_EQ(entries[1]["reason_code"], "forward-failed");
}

}  // namespace
}  // namespace brantel::admincore
