// The Admin's QUIC path connection against the test Agent's QUIC server over
// loopback UDP: an authenticated session bound to the path's scope, the
// client's transport parameters as the Agent saw them, the refusals that
// fail closed (each proving a check of the TLS profile runs), and a server
// that drops everything.
#include "tests/peers/agent/quic_agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/proof.h"

namespace brantel::testagent {
namespace {

using namespace std::chrono_literals;
namespace icequic = transport::icequic;

// Built once per test process and shared by every test.
struct Identities {
  identity::Generated admin, agent, stranger;
  identity::Generated brief_agent;  // valid for one hour from now
};
const Identities& Ids() {
  // stranger has the same subject, role and namespace as agent but is a separate identity, so only
  // its keys differ from the paired one.
  static const Identities ids = [] {
    auto admin = identity::Generate("alice", identity::kRoleAdmin, "example-ns", {}, std::nullopt);
    auto agent = identity::Generate("device-1", identity::kRoleAgent, "example-ns", {}, std::nullopt);
    auto stranger = identity::Generate("device-1", identity::kRoleAgent, "example-ns", {}, std::nullopt);
    auto brief = identity::Generate("device-1", identity::kRoleAgent, "example-ns", std::chrono::hours(1), std::nullopt);
    EXPECT_TRUE(admin && agent && stranger && brief);
    return Identities{*admin, *agent, *stranger, *brief};
  }();
  return ids;
}

// Passed to both server and client, so both bind the session to the same scope.
const std::string kScope = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The Agent trusts the shared Admin bundle and offers version 3, matching the version Dial asks
// for. self lets a test run the Agent with another identity, for example brief_agent.
std::unique_ptr<QuicAgent> StartAgent(Faults faults = {}, QuicFaults quic = {},
                                      const identity::Generated& self = Ids().agent) {
  auto agent = QuicAgent::Start(Config{self, Ids().admin.bundle, std::move(faults)}, kScope, 3, quic);
  EXPECT_TRUE(agent) << agent.error().Text();
  return agent ? std::move(*agent) : nullptr;
}

// The client uses its own loopback socket aimed at the Agent and pins paired as the expected Agent
// identity. The optional clock replaces the real time for certificate checks, and limit bounds the
// whole dial.
Result<std::shared_ptr<icequic::Conn>> Dial(const QuicAgent& agent, const base::WallClock* clock = nullptr,
                                            std::chrono::seconds limit = 20s,
                                            const identity::Bundle& paired = Ids().agent.bundle) {
  auto path = icequic::UDPPath::Listen(icequic::AddrPort{*icequic::Addr::Parse("127.0.0.1"), 0});
  if (!path) return base::Fail(path.error());
  (*path)->SetRemote(agent.Addr());
  auto tls = securechannel::clientConfigProtocol(clock, securechannel::kApplicationProtocol,
                                                 Ids().admin.bundle, Ids().admin.secrets, paired);
  if (!tls) return base::Fail(tls.error());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto conn = icequic::dialQUIC(ctx, *path, *tls, kScope, 3);
  cancel();
  return conn;
}

TEST(QuicAgentTest, AuthenticatedSessionOnThePath) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  auto conn = Dial(*agent);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto info = session::OpenAuthenticatedClient(ctx, **conn, "shell", Ids().admin.bundle, Ids().admin.secrets,
                                               Ids().agent.bundle);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Curve, "X25519MLKEM768");
  EXPECT_EQ((*conn)->Generation(), kScope);
  EXPECT_EQ((*conn)->SessionScope(), "brantel ICE QUIC v3/" + kScope);
  (void)(*conn)->Close();
  std::vector<Report> reports;
  // The Agent records its report after the client closes, so the test polls for up to 500 × 10 ms
  // = 5 s.
  for (int i = 0; i < 500 && reports.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    reports = agent->Reports();
  }
  ASSERT_EQ(reports.size(), 1u);
  // Both sides bound the session to the same path scope.
  EXPECT_EQ(reports[0].session_id, info->SessionID);
  EXPECT_TRUE(reports[0].admin_proof_verified);

  // What the Admin's first flight asked for.
  const auto peers = agent->Peers();
  ASSERT_EQ(peers.size(), 1u);
  // These values are the client's transport parameters as the Agent decoded them from the first
  // datagram.
  EXPECT_EQ(peers[0].first_datagram_size, 1200u);
  EXPECT_EQ(peers[0].params.initial_max_streams_bidi, 1u);
  EXPECT_EQ(peers[0].params.initial_max_streams_uni, 0u);
  EXPECT_EQ(peers[0].params.initial_max_stream_data_bidi_local, 262144u);
  EXPECT_EQ(peers[0].params.initial_max_stream_data_bidi_remote, 262144u);
  EXPECT_EQ(peers[0].params.initial_max_data, 262144u);
  // ngtcp2 expresses durations in nanoseconds, so this is 45 s.
  EXPECT_EQ(peers[0].params.max_idle_timeout, 45 * NGTCP2_SECONDS);
  cancel();
}

TEST(QuicAgentTest, ProfileChecksFailClosed) {
  Faults other;
  other.other_certificate = Ids().stranger;
  Faults twice;
  twice.certificate_twice = true;
  Faults no_alpn;
  no_alpn.no_alpn = true;
  Faults x25519;
  x25519.x25519_only = true;
  // An hour after the one-hour Agent ended: the Admin's own bundle is still
  // valid at that time, so only the Agent's certificate check can refuse.
  const base::FakeWallClock later(base::WallClock::TimePoint(std::chrono::seconds(Ids().brief_agent.bundle.NotAfterUnix + 3600)));
  struct Case {
    const char* name;
    Faults faults;
    const base::WallClock* clock;
    const char* want;
    bool before_credentials = false;  // refused before the Agent sent its certificate
  };
  const Case cases[] = {
      {"another certificate", other, nullptr, "certificate verify failed"},
      {"the certificate twice", twice, nullptr, "peer certificate does not match paired identity"},
      {"a clock past the Agent's validity", {}, &later, "certificate has expired"},
      {"no application protocol", no_alpn, nullptr, "QUIC requires an application protocol"},
      {"X25519 only", x25519, nullptr, "TLS alert 40", true},
  };
  for (const auto& c : cases) {
    // The expiry case needs the short-lived identity on both sides, as the Agent's own identity
    // and as the pinned bundle. Otherwise a mismatch would refuse the handshake first.
    const auto& self = c.clock ? Ids().brief_agent : Ids().agent;
    auto agent = StartAgent(c.faults, {}, self);
    ASSERT_TRUE(agent);
    auto conn = Dial(*agent, c.clock, 20s, self.bundle);
    ASSERT_FALSE(conn) << c.name;
    const std::string text = conn.error().Text();
    // rfind with position 0 checks that the text starts with the prefix: every refusal must be
    // reported as a closed handshake failure, never as a path failure.
    EXPECT_EQ(text.rfind("QUIC endpoint handshake failed closed: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(base::Is(conn.error(), icequic::ErrPathUnavailable())) << c.name;
    // Only the X25519-only case is expected to fail before the Agent presents its certificate.
    EXPECT_EQ(base::As<icequic::RefusedBeforeCredentials>(conn.error()) != nullptr, c.before_credentials) << c.name;
  }
}

TEST(QuicAgentTest, AgentThatDropsEverythingIsUnreachable) {
  auto agent = StartAgent({}, QuicFaults{.drop_all = true});
  ASSERT_TRUE(agent);
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial(*agent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "ICE UDP path unavailable: QUIC handshake unreachable");
  EXPECT_TRUE(base::Is(conn.error(), icequic::ErrPathUnavailable()));
  // The time bounds come from the dial itself: at least about 3 s of retransmitting, and at most
  // 10 s, well under the 20 s context.
  EXPECT_GE(took, 2900ms);
  EXPECT_LE(took, 10000ms) << "the handshake limit, not the context's 20 s";
  // At least two datagrams must have been counted, proving the packets reached the Agent and were
  // dropped rather than lost.
  EXPECT_GE(agent->Dropped(), 2u) << "the first flight and its retransmissions reached the Agent";
}

}  // namespace
}  // namespace brantel::testagent
