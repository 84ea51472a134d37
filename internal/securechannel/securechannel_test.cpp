/*
 * Tests the client profile at three levels. Configuration-time refusals come first. The
 * post-handshake check is then tested alone against hand-built connection states. Last come real
 * handshakes against an in-process test Agent over a socket pair. A fake clock drives the
 * time-dependent cases so validity edges are exact, and the shared identities come from one lazily
 * built pairing.
 */
#include "internal/securechannel/securechannel.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/identity/identity_testing.h"
#include "internal/netio/socket.h"
#include "internal/securechannel/internal.h"
#include "tests/peers/agent/agent.h"

namespace brantel::securechannel {
namespace {

using identity::Generated;

// On failure the test is marked failed and an empty Generated is returned, so the remaining cases
// still run.
Generated Make(std::string_view subject, std::string_view role, std::string_view ns = "example-ns",
               std::optional<base::WallTime> now = std::nullopt, std::chrono::nanoseconds lifetime = {}) {
  auto g = identity::Generate(subject, role, ns, lifetime, now);
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : Generated{};
}

struct Pairing {
  Generated admin = Make("alice", "admin");
  Generated agent = Make("device-1", "agent");
};
const Pairing& Pair() {
  // Function-local static: both identities are generated once, on first use, and shared by every
  // test.
  static const Pairing p;
  return p;
}

TEST(ClientConfig, RefusesBeforeAnyHandshake) {
  const auto& p = Pair();
  // Differs from "example-ns" only in letter case; namespaces compare byte for byte, so this
  // counts as a different namespace.
  Generated other_ns_agent = Make("device-1", "agent", "Example-ns");
  // Starts 48 hours ago and lasts one hour, so it ended 47 hours before now.
  Generated expired_admin = Make("alice", "admin", "example-ns", std::chrono::system_clock::now() - std::chrono::hours(48),
                                 std::chrono::hours(1));
  // Same subject and role as the paired Admin but fresh keys, so its secrets do not fit the paired
  // Admin's bundle.
  Generated other_admin = Make("alice", "admin");
  identity::Bundle broken_agent = p.agent.bundle;
  // An unsupported version breaks structure, which is checked for the peer even though its dates
  // are not.
  broken_agent.Version = 2;
  struct Case {
    const char* name;
    const identity::Bundle& local;
    const identity::Secrets& secrets;
    const identity::Bundle& peer;
    std::string want;
  };
  const Case cases[] = {
      {"local is an agent", p.agent.bundle, p.agent.secrets, p.agent.bundle,
       "TLS client must be an admin connecting to an agent"},
      {"peer is an admin", p.admin.bundle, p.admin.secrets, p.admin.bundle,
       "TLS client must be an admin connecting to an agent"},
      // Roles come before namespaces.
      {"swapped", p.agent.bundle, p.agent.secrets, other_admin.bundle,
       "TLS client must be an admin connecting to an agent"},
      {"namespace differs in case", p.admin.bundle, p.admin.secrets, other_ns_agent.bundle,
       "TLS identities must share a namespace"},
      {"peer structure", p.admin.bundle, p.admin.secrets, broken_agent,
       "invalid paired TLS identity: unsupported identity bundle version 2"},
      {"expired local bundle", expired_admin.bundle, expired_admin.secrets, p.agent.bundle,
       "identity bundle is outside its validity interval"},
      {"secrets of another identity", p.admin.bundle, other_admin.secrets, p.agent.bundle,
       "secret certificate does not match identity bundle"},
  };
  // Each case must fail at configuration time, before any connection, with exactly the listed
  // text.
  for (const auto& c : cases) {
    auto config = ClientConfig(c.local, c.secrets, c.peer);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Text(), c.want) << c.name;
  }
}

TEST(ClientConfig, TheLocalBundleIsCheckedAtTheClocksTime) {
  const auto& p = Pair();
  const identity::Bundle& admin = p.admin.bundle;
  struct Case {
    const char* name;
    int64_t unix_second;
    std::string want;  // empty: a configuration
  };
  // The interval is half-open: NotBeforeUnix is inside, NotAfterUnix is outside. With NotAfterUnix
  // = 1000, second 999 is accepted and 1000 refused.
  const Case cases[] = {
      {"its last second", admin.NotAfterUnix - 1, ""},
      {"at its end", admin.NotAfterUnix, "identity bundle is outside its validity interval"},
      {"before its start", admin.NotBeforeUnix - 1, "identity bundle is outside its validity interval"},
  };
  for (const Case& c : cases) {
    // Only the clock varies. The peer is checked for structure alone, so the clock's time does not
    // touch its dates.
    const base::FakeWallClock clock(base::WallTime(std::chrono::seconds(c.unix_second)));
    auto config = clientConfigProtocol(&clock, kApplicationProtocol, admin, p.admin.secrets, p.agent.bundle);
    if (c.want.empty()) {
      EXPECT_TRUE(config) << c.name << ": " << config.error().Text();
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().Text(), c.want) << c.name;
    }
  }
}

TEST(ClientConfig, ExpiredPeerStillYieldsAConfiguration) {
  const auto& p = Pair();
  // Ended 47 hours ago, yet configuration succeeds because the peer's dates are checked only after
  // a handshake.
  Generated expired = Make("device-1", "agent", "example-ns", std::chrono::system_clock::now() - std::chrono::hours(48),
                           std::chrono::hours(1));
  auto config = ClientConfig(p.admin.bundle, p.admin.secrets, expired.bundle);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->server_name, identity::EndpointServerName(expired.bundle));
  EXPECT_EQ(config->protocol, "brantel/1");
}

// A state that passes every check for `peer`; each case below changes one or two fields of it.
netio::ConnectionState GoodState(const identity::Bundle& peer) {
  netio::ConnectionState s;
  s.version = 0x0304;
  s.handshake_complete = true;
  s.group = 4588;
  s.group_name = "X25519MLKEM768";
  s.negotiated_protocol = "brantel/1";
  s.negotiated_protocol_is_mutual = true;
  s.peer_certificates = {peer.CertificateDER};
  return s;
}

TEST(VerifyConnection, ChecksInOrder) {
  const auto& p = Pair();
  const std::string profile = "connection does not meet required profile brantel-v1-x25519mlkem768-ed25519";
  const std::string mismatch = "peer certificate does not match paired identity";
  const auto& agent = p.agent.bundle;
  Generated other = Make("device-1", "agent");
  struct Case {
    const char* name;
    std::function<void(netio::ConnectionState&)> edit;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"good", [](auto&) {}, ""},
      {"TLS 1.2", [](auto& s) { s.version = 0x0303; }, profile},
      {"X25519 only", [](auto& s) { s.group = 29, s.group_name = "X25519"; }, profile},
      {"no ALPN", [](auto& s) { s.negotiated_protocol.clear(), s.negotiated_protocol_is_mutual = false; }, profile},
      {"other ALPN", [](auto& s) { s.negotiated_protocol = "h2"; }, profile},
      {"client-side fallback", [](auto& s) { s.negotiated_protocol_is_mutual = false; }, profile},
      {"no certificate", [](auto& s) { s.peer_certificates.clear(); }, mismatch},
      {"certificate twice", [&](auto& s) { s.peer_certificates.push_back(agent.CertificateDER); }, mismatch},
      {"other certificate", [&](auto& s) { s.peer_certificates = {other.bundle.CertificateDER}; }, mismatch},
      {"profile before certificate", [](auto& s) { s.version = 0, s.peer_certificates.clear(); }, profile},
  };
  for (const auto& c : cases) {
    auto state = GoodState(agent);
    c.edit(state);
    auto st = verifyConnection("brantel/1", agent, nullptr)(state);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }

  // The paired bundle's validity at the clock's time.
  const base::FakeWallClock late(base::WallTime(std::chrono::seconds(agent.NotAfterUnix + 10)));
  auto st = verifyConnection("brantel/1", agent, &late)(GoodState(agent));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "paired identity is invalid: identity bundle is outside its validity interval");
}

// One handshake of the Admin's configuration against an in-process Agent.
struct Handshake {
  Status admin = base::Ok();
  netio::ConnectionState state;
  testagent::Report agent;
};

Handshake RunHandshake(const testagent::Config& agent_config, const identity::Bundle& paired,
                       const base::WallClock* clock = nullptr) {
  const auto& p = Pair();
  Handshake out;
  // Failures of the server context or configuration are recorded but do not stop the run.
  auto server = testagent::ServerContext(agent_config);
  EXPECT_TRUE(server) << server.error().Text();
  auto config = clientConfigProtocol(clock, kApplicationProtocol, p.admin.bundle, p.admin.secrets, paired);
  EXPECT_TRUE(config) << config.error().Text();
  auto pair = netio::SocketPair();
  // One 60-second deadline bounds both sides, so a stuck handshake cannot hang the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // The Agent serves the second socket end on its own thread while the Admin handshakes on the
  // first. `out` and `ctx` are captured by reference and outlive the join below.
  std::jthread agent([&, carrier = pair->second] {
    out.agent = testagent::ServeSession(ctx, agent_config, server->get(), carrier);
  });
  auto client = config->Client(pair->first);
  EXPECT_TRUE(client);
  // Runs the handshake, including chain verification and the verifyConnection callback.
  out.admin = (*client)->HandshakeContext(ctx);
  out.state = (*client)->ConnectionState();
  (void)(*client)->Close();
  // Closing the Admin side first lets the Agent's session end so the join returns; cancel comes
  // after, because the Agent thread still uses ctx.
  agent.join();
  cancel();
  return out;
}

testagent::Config AgentConfig() {
  const auto& p = Pair();
  // The paired Agent identity, serving against the Admin's bundle, with the third member left at
  // its default.
  return {p.agent, p.admin.bundle, {}};
}

TEST(Handshake, NegotiatesTheProfile) {
  const auto& p = Pair();
  auto h = RunHandshake(AgentConfig(), p.agent.bundle);
  ASSERT_TRUE(h.admin) << h.admin.error().Text();
  EXPECT_EQ(h.state.version, 0x0304);
  EXPECT_EQ(h.state.group, 4588);
  EXPECT_EQ(h.state.group_name, "X25519MLKEM768");
  EXPECT_EQ(h.state.negotiated_protocol, "brantel/1");
  // Tickets and the session cache are off, so the connection never resumes.
  EXPECT_FALSE(h.state.did_resume);
  ASSERT_EQ(h.state.peer_certificates.size(), 1u);
  EXPECT_EQ(h.state.peer_certificates[0], p.agent.bundle.CertificateDER);
  // The Agent saw the SNI that the configure callback set from EndpointServerName.
  EXPECT_EQ(h.state.server_name, identity::EndpointServerName(p.agent.bundle));
}

TEST(Handshake, AgentFaultsFail) {
  const auto& p = Pair();
  const std::string profile = "connection does not meet required profile brantel-v1-x25519mlkem768-ed25519";
  struct Case {
    const char* name;
    std::function<void(testagent::Faults&)> fault;
    std::string want;  // the whole text, or a part of OpenSSL's own
  };
  const Case cases[] = {
      // The Admin offers only the hybrid group, so a classical-only Agent
      // cannot even complete the handshake.
      {"X25519 only", [](auto& f) { f.x25519_only = true; }, "tls handshake: sslv3 alert handshake failure"},
      {"no ALPN", [](auto& f) { f.no_alpn = true; }, profile},
      {"other certificate", [](auto& f) { f.other_certificate = Make("device-1", "agent"); },
       "tls handshake: certificate verify failed (self-signed certificate)"},
  };
  for (const auto& c : cases) {
    auto config = AgentConfig();
    c.fault(config.faults);
    auto h = RunHandshake(config, p.agent.bundle);
    ASSERT_FALSE(h.admin) << c.name;
    // Compares only the first c.want.size() characters, since OpenSSL's text may carry more detail
    // after them.
    EXPECT_EQ(h.admin.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << h.admin.error().Text();
  }
}

TEST(Handshake, ChainVerifiedAtTheClocksTime) {
  // An Agent of one hour, an hour after it ended: the local bundle is
  // still valid at the clock's time, the Agent's certificate no longer.
  const auto& p = Pair();
  // Starts now and lasts one hour.
  Generated agent = Make("device-1", "agent", "example-ns", base::SystemWallClock().Now(), std::chrono::hours(1));
  // An hour after the Agent's NotAfterUnix. Configuration still succeeds, since only the Admin
  // bundle is judged at this time.
  const base::FakeWallClock late(base::WallTime(std::chrono::seconds(agent.bundle.NotAfterUnix + 3600)));
  // The new Agent's own bundle is the paired one, so the pool trusts it and only its dates can
  // fail.
  auto h = RunHandshake({agent, p.admin.bundle, {}}, agent.bundle, &late);
  ASSERT_FALSE(h.admin);
  // The error comes from OpenSSL chain verification at the fake time set by the configure
  // callback, before verifyConnection runs.
  EXPECT_NE(h.admin.error().Text().find("certificate has expired"), std::string::npos) << h.admin.error().Text();
}

}  // namespace
}  // namespace brantel::securechannel
