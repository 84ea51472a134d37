// The pool's better paths across network namespaces: a pooled entry starts
// on the relay, probes in the background and either moves its later
// streams to direct TCP or to QUIC over the ICE pair, or stays on the relay
// (backing off when no path exists, blocked when the peer misbehaves).
// What counts is what the pool reports for a later stream and what that
// stream carries; the Agent's reports show which parent served it.
#include "internal/admincore/pool/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/transport/ice/addr.h"
#include "internal/transport/ice/stun.h"
#include "internal/transport/quic/quic.h"
#include "tests/netns/netns.h"
#include "tests/netns/site.h"
#include "tests/netns/udp.h"

namespace brantel::netns {
namespace {

using namespace std::chrono_literals;
using admincore::SessionPool;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kMux(session::kCapabilityMultiplex);
const std::string kV1(session::kCapabilityICEQUICv1);
const std::string kV2(session::kCapabilityICEQUICv2);
const std::string kV3(session::kCapabilityICEQUICv3);

// The entry's path once its probe has ended.
struct PathView {
  std::string state, reason, fatal;
  std::chrono::nanoseconds retry_delay{0};
  std::string remote;  // the current parent's remote address
  std::string transport;
};

PathView settle(const std::shared_ptr<admincore::poolEntry>& entry) {
  PathView v;
  const auto until = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    {
      std::lock_guard lk(entry->mu);
      const auto& fatal = entry->path.Fatal();
      if (!entry->path.Probing() || fatal) {
        v.state = entry->path.State();
        v.reason = entry->path.Reason();
        v.fatal = fatal ? fatal->Text() : "";
        v.retry_delay = entry->path.RetryDelay();
        if (entry->current) {
          v.transport = entry->current->parent.Info.Transport;
          if (entry->current->parent.Secure) v.remote = entry->current->parent.Secure->RemoteAddr().String();
        }
        return v;
      }
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the probe did not end";
      return v;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A stream carries bytes both ways.
bool echoes(const admincore::SecureSession& s, const std::string& text) {
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!base::WriteFull(*s.Secure, out)) return false;
  (void)s.Secure->SetReadDeadline(netio::Clock::now() + 30s);
  std::string got(text.size(), '\0');
  std::span<uint8_t> in(reinterpret_cast<uint8_t*>(got.data()), got.size());
  return base::ReadFull(*s.Secure, in) && got == text;
}

// What a case's further checks work with: the pool's steady clock moves
// only when they advance it, and the jitter of its back-off is zero.
struct Probed {
  Site& site;
  SiteAgent& agent;
  SessionPool& pool;
  const admincore::Client& client;
  base::FakeSteadyClock& steady;
};

struct Case {
  std::string id;  // the test's name
  std::string name;
  SiteOptions site;
  SiteAgentOptions agent;
  bool prediction = false;
  // What the pool reports once the probe ended: the path state, reason,
  // the transport of a later stream, and where the QUIC parent leads.
  std::string state, reason, transport;
  // Alternatives are separated by '|': with host candidates on one link
  // both of the Agent's addresses answer, and which pair succeeds first,
  // and so is nominated, depends on timing.
  std::string remote_prefix{};
  // Further checks with the site, the Agent and the pool (admin namespace).
  std::function<void(const Probed&)> more{};
  std::string fatal_prefix{};
  // Runs beside the probe: started before the first stream, stopped once
  // the probe ended.
  std::function<std::shared_ptr<void>(Site&, SiteAgent&)> during{};
};

// An off-path host on the internet's segment that, until destroyed, sprays
// forged datagrams at every pair of ports 8501..8599 between the two public
// addresses, each sent as if from the other side: connectivity checks
// with the right user names (read from the offers as they are exchanged)
// under a wrong password, answers to checks that were never sent, and
// QUIC-looking packets; and STUN answers as if from the STUN server that
// map both sides to the attacker. A NAT lets through what matches a flow
// its host opened, so some of them reach the agents.
class Sprayer {
 public:
  Sprayer(Site& site, SiteAgent& agent) : agent_(agent) {
    auto raw = ForgedUdp4::In(site.Namespace("offpath"));
    EXPECT_TRUE(raw) << raw.error().Text();
    if (raw) thread_ = std::thread([this, raw = std::shared_ptr<ForgedUdp4>(std::move(*raw))] { spray(*raw); });
  }
  ~Sprayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    EXPECT_GT(sent_, 0u) << "the attacker sent nothing while the probe ran";
  }

 private:
  using Message = transport::icequic::stun::Message;

  static Bytes check(const std::string& username, bool request) {
    Message m;
    m.cls = request ? transport::icequic::stun::Class::kRequest : transport::icequic::stun::Class::kSuccess;
    m.id = *transport::icequic::stun::NewTransactionID();
    if (request) {
      m.AddUsername(username);
      m.AddPriority(0x7effffff);
      m.AddUseCandidate();
      m.AddIceControlling(1);
    } else {
      auto attacker = transport::icequic::Addr::Parse(addr::kOffpath4);
      if (attacker) m.AddXorMappedAddress({*attacker, 8501});
    }
    return transport::icequic::stun::Encode(m,
                                            transport::icequic::stun::ShortTermKey("not the password of either side"));
  }

  void spray(const ForgedUdp4& raw) {
    const Endpoint stun{addr::kInternet4, 3478};
    Bytes quic(64);
    quic[0] = 0xc3;  // a long header, version 1
    quic[4] = 1;
    for (size_t sweep = 0; !stop_; ++sweep) {
      std::string admin_ufrag = "none", agent_ufrag = "none";
      for (const auto& r : agent_.Ice()) {
        if (!r.admin_offers.empty()) admin_ufrag = r.admin_offers.back().Ufrag;
        if (!r.agent_offers.empty()) agent_ufrag = r.agent_offers.back().Ufrag;
      }
      const Bytes to_admin[] = {check(admin_ufrag + ":" + agent_ufrag, true), check("", false), quic};
      const Bytes to_agent[] = {check(agent_ufrag + ":" + admin_ufrag, true), check("", false), quic};
      const Bytes mapped = check("", false);
      for (uint16_t q = 8501; q <= 8599 && !stop_; ++q) {
        (void)raw.Send(stun, {addr::kNatAdminPublic4, q}, mapped);
        (void)raw.Send(stun, {addr::kNatAgentPublic4, q}, mapped);
        for (uint16_t p = 8501; p <= 8599; ++p) {
          const size_t kind = (sweep + p + q) % 3;
          (void)raw.Send({addr::kNatAgentPublic4, p}, {addr::kNatAdminPublic4, q}, to_admin[kind]);
          (void)raw.Send({addr::kNatAdminPublic4, p}, {addr::kNatAgentPublic4, q}, to_agent[kind]);
          sent_ += 2;
        }
      }
    }
  }

  SiteAgent& agent_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The Agent's server-reflexive endpoint in its last offer, "ADDRESS:PORT".
std::string agentReflexive(const SiteAgent& agent) {
  for (const auto& r : agent.Ice())
    for (const auto& o : r.agent_offers)
      for (const auto& c : o.Candidates) {
        std::istringstream in(c);
        std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
        if (f.size() >= 8 && f[7] == "srflx") return f[4] + ":" + f[5];
      }
  return "";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

SiteOptions nat(NatMode admin, NatMode agent, bool stun = true) {
  SiteOptions o;
  o.topology.kind = Kind::Nat;
  o.topology.natAdmin = admin;
  o.topology.natAgent = agent;
  o.stun = stun;
  return o;
}

SiteOptions link(bool private_link = false) {
  SiteOptions o;
  o.topology.kind = Kind::Link;
  o.private_link = private_link;
  return o;
}

SiteAgentOptions offering(std::vector<std::string> caps, testagent::IceFaults faults = {}, bool direct = false) {
  SiteAgentOptions o;
  o.capabilities = std::move(caps);
  o.ice = std::move(faults);
  o.direct = direct;
  return o;
}

void runCase(const Case& tc) {
  auto site = Site::Up(tc.site);
  ASSERT_TRUE(site) << site.error().Text();
  const std::string route = admincore::uniqueRoute();
  auto agent = (*site)->StartAgent(route, tc.agent);
  ASSERT_TRUE(agent) << agent.error().Text();
  admincore::Config config = (*site)->AdminConfig(route);
  config.P2PPortPrediction = tc.prediction;

  auto in = (*site)->EnterAdmin();
  ASSERT_TRUE(in) << in.error().Text();
  base::FakeSteadyClock steady;
  SessionPool pool(admincore::PoolOptions{.clocks = {.steady = &steady}, .tick = 1h, .jitter = [](auto) { return 0ns; }});
  auto client = admincore::New(config);
  ASSERT_TRUE(client) << client.error().Text();

  std::shared_ptr<void> beside = tc.during ? tc.during(**site, **agent) : nullptr;
  auto first = pool.open(base::Background(), *client, "file");
  auto key = pool.keyOf(*client);
  ASSERT_TRUE(key) << key.error().Text();
  auto entry = pool.lookup(*key);
  if (!first && tc.state == "blocked") {
    // The probe starts with the first stream and may fail closed before
    // that stream's own hello is answered; closing the entry with the
    // error closes every stream on its parent, this one too. The entry is
    // blocked all the same, and says why.
    ASSERT_NE(entry, nullptr) << first.error().Text();
    const PathView v = settle(entry);
    beside.reset();
    EXPECT_EQ(v.state, "blocked") << first.error().Text();
    EXPECT_THAT(v.fatal, StartsWith(tc.fatal_prefix));
    auto next = pool.open(base::Background(), *client, "file");
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().Text(), StartsWith(tc.fatal_prefix));
    pool.Close();
    return;
  }
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Info.Transport, "relay-wss");
  ASSERT_NE(entry, nullptr);
  const PathView v = settle(entry);
  beside.reset();
  EXPECT_EQ(v.state, tc.state);
  EXPECT_EQ(v.reason, tc.reason);
  if (tc.fatal_prefix.empty()) {
    EXPECT_EQ(v.fatal, "");
  } else {
    EXPECT_THAT(v.fatal, StartsWith(tc.fatal_prefix));
  }
  if (!tc.remote_prefix.empty()) {
    std::vector<std::string> prefixes;
    for (size_t at = 0, bar; at <= tc.remote_prefix.size(); at = bar + 1) {
      bar = std::min(tc.remote_prefix.find('|', at), tc.remote_prefix.size());
      prefixes.push_back(tc.remote_prefix.substr(at, bar - at));
    }
    EXPECT_TRUE(std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
      return v.remote.starts_with(p);
    })) << v.remote << " starts with none of " << tc.remote_prefix;
  }
  if (tc.state == "relay") {
    EXPECT_EQ(v.retry_delay, 30s) << "the first step of the back-off";
  }

  auto next = pool.open(base::Background(), *client, "file");
  if (tc.state == "blocked") {
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().Text(), StartsWith(tc.fatal_prefix));
  } else {
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Info.Transport, tc.transport);
    EXPECT_EQ(next->Info.PathReason, tc.reason);
    EXPECT_TRUE(echoes(*next, "across namespaces")) << "the later stream carries data";
    EXPECT_TRUE(echoes(*first, "still on the relay")) << "the first stream goes on";
    if (tc.transport != "relay-wss") {
      EXPECT_NE(next->Info.ParentSessionID, first->Info.ParentSessionID) << "a new parent";
    }
    (void)next->Close();
  }
  (void)first->Close();
  if (tc.more) tc.more({**site, **agent, pool, *client, steady});
  pool.Close();
}

std::vector<Case> table() {
  testagent::IceFaults drop_quic;
  drop_quic.drop_quic = true;
  testagent::IceFaults round_one_fails;
  round_one_fails.unreachable_rounds = {1};
  testagent::IceFaults no_multiplex;
  no_multiplex.no_multiplex = true;
  testagent::IceFaults other_certificate;
  if (auto other = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt))
    other_certificate.other_certificate = std::move(*other);
  const std::string blocked = "optional path authentication/protocol failed closed: ";

  return {
      {"DirectTCPOnOneLink", "one link, a direct TCP listener offered: direct TCP wins", link(true),
       offering({kMux, kV2}, {}, true), false, "direct", "direct-ready", "direct-tcp",
       std::string(addr::kLinkAgentPrivate4) + ":"},
      {"HostCandidatesOnOneLink", "one link, no listener: QUIC over host candidates", link(), offering({kMux, kV2}),
       false, "direct", "direct-ready", "direct-quic",
       std::string(addr::kLinkAgent4) + ":|[" + addr::kLinkAgent6 + "]:"},
      {"ServerReflexiveThroughTwoNATs", "two NATs with STUN: QUIC via server-reflexive candidates",
       nat(NatMode::Masquerade, NatMode::Masquerade), offering({kMux, kV2}), true, "direct", "direct-ready",
       "direct-quic", std::string(addr::kNatAgentPublic4) + ":",
       [](const Probed& p) {
         const std::string hints = ReadText(admincore::iceHintPath(p.site.pairing().StatePath()));
         EXPECT_THAT(hints, HasSubstr(std::string("\"endpoint\":\"") + addr::kNatAgentPublic4 + ":"))
             << "the Agent's public endpoint is remembered";
       }},
      {"SymmetricNATWithoutPrediction", "symmetric NAT, prediction off: unreachable, the relay kept",
       nat(NatMode::Masquerade, NatMode::Symmetric), offering({kMux, kV2}), false, "relay", "udp-unreachable",
       "relay-wss", "",
       [](const Probed& p) {
         // Once the back-off has passed, the next stream starts the next
         // probe, which backs off twice as long; never blocked.
         auto key = p.pool.keyOf(p.client);
         ASSERT_TRUE(key) << key.error().Text();
         auto entry = p.pool.lookup(*key);
         ASSERT_NE(entry, nullptr);
         p.steady.Advance(30s);
         auto s = p.pool.open(base::Background(), p.client, "file");
         ASSERT_TRUE(s) << s.error().Text();
         const PathView again = settle(entry);
         EXPECT_EQ(again.state, "relay");
         EXPECT_EQ(again.reason, "udp-unreachable");
         EXPECT_EQ(again.fatal, "");
         EXPECT_EQ(again.retry_delay, 60s);
         EXPECT_EQ(p.agent.Ice().size(), 2u) << "a second path selection";
         (void)s->Close();
       }},
      {"RandomPorts", "random ports on both sides: unreachable", nat(NatMode::Random, NatMode::Random),
       offering({kMux, kV2}), true, "relay", "udp-unreachable", "relay-wss"},
      {"UDPDropped", "UDP dropped: unreachable", nat(NatMode::Masquerade, NatMode::UdpDrop), offering({kMux, kV2}),
       true, "relay", "udp-unreachable", "relay-wss"},
      {"QUICDroppedWhileSTUNPasses", "QUIC dropped while STUN passes: unreachable",
       nat(NatMode::Masquerade, NatMode::QuicDrop), offering({kMux, kV2}), false, "relay", "udp-unreachable",
       "relay-wss"},
      {"AgentDroppingQUIC", "an Agent that drops QUIC after the checks: unreachable", link(),
       offering({kMux, kV2}, drop_quic), false, "relay", "udp-unreachable", "relay-wss"},
      {"V3AgentFailingRoundOne", "version 3, the Agent failing round 1: connected in round 2",
       nat(NatMode::Masquerade, NatMode::Masquerade), offering({kMux, kV3}, round_one_fails), false, "direct",
       "direct-ready", "direct-quic", std::string(addr::kNatAgentPublic4) + ":",
       [](const Probed& p) {
         auto ice = p.agent.Ice();
         ASSERT_EQ(ice.size(), 1u);
         ASSERT_EQ(ice[0].admin_offers.size(), 2u);
         EXPECT_EQ(ice[0].admin_offers[1].Round, 2);
         EXPECT_TRUE(ice[0].quic_served);
       }},
      {"SymmetricNATWithPrediction", "symmetric NAT, prediction on: connected, and again with the hint",
       nat(NatMode::Masquerade, NatMode::Symmetric), offering({kMux, kV2}), true, "direct", "direct-ready",
       "direct-quic", std::string(addr::kNatAgentPublic4) + ":",
       [](const Probed& p) {
         // A second probe, on a new entry, starts from the endpoint the
         // first one reached; the NAT maps its flows to the next ports.
         const std::string path = admincore::iceHintPath(p.site.pairing().StatePath());
         const std::string hint = HintEndpoints(ReadText(path)).at(0);
         p.pool.Close();
         auto first = p.pool.open(base::Background(), p.client, "file");
         ASSERT_TRUE(first) << first.error().Text();
         auto key = p.pool.keyOf(p.client);
         ASSERT_TRUE(key) << key.error().Text();
         const PathView again = settle(p.pool.lookup(*key));
         EXPECT_EQ(again.state, "direct");
         EXPECT_EQ(again.transport, "direct-quic");
         EXPECT_THAT(again.remote, StartsWith(std::string(addr::kNatAgentPublic4) + ":"));
         EXPECT_NE(again.remote, hint) << "a mapping of its own";
         EXPECT_EQ(HintEndpoints(ReadText(path)), (std::vector<std::string>{again.remote, hint}))
             << "the new endpoint recorded before the hint it started from";
         (void)first->Close();
       }},
      {"ForgedTrafficFromOffPath", "an off-path sender spraying forged STUN and QUIC: the right pair",
       nat(NatMode::Masquerade, NatMode::Masquerade), offering({kMux, kV2}), false, "direct", "direct-ready",
       "direct-quic", std::string(addr::kNatAgentPublic4) + ":",
       [](const Probed& p) {
         auto key = p.pool.keyOf(p.client);
         ASSERT_TRUE(key) << key.error().Text();
         auto entry = p.pool.lookup(*key);
         ASSERT_NE(entry, nullptr);
         std::lock_guard lk(entry->mu);
         ASSERT_NE(entry->current, nullptr);
         EXPECT_EQ(entry->current->parent.Secure->RemoteAddr().String(), agentReflexive(p.agent))
             << "the pair of the Agent's own offer";
       },
       "", [](Site& site, SiteAgent& agent) { return std::make_shared<Sprayer>(site, agent); }},
      {"IPv6OnlyV1", "IPv6 only between the sites, version 1: unreachable",
       [] {
         SiteOptions o;
         o.topology.kind = Kind::IPv6;
         return o;
       }(),
       offering({kMux, kV1}), false, "relay", "udp-unreachable", "relay-wss"},
      {"IPv6OnlyV2", "IPv6 only between the sites, version 2: connected",
       [] {
         SiteOptions o;
         o.topology.kind = Kind::IPv6;
         return o;
       }(),
       offering({kMux, kV2}), false, "direct", "direct-ready", "direct-quic",
       std::string("[") + addr::kAgentSite6 + "]:"},
      // The Agent answers the question and closes at once: its answer
      // arrives, and says that it cannot multiplex.
      {"NoMultiplexingOnQUIC",
       "an Agent that announces no multiplexing on QUIC: blocked",
       link(),
       offering({kMux, kV2}, no_multiplex),
       false,
       "blocked",
       "direct-probing",
       "",
       "",
       {},
       blocked + std::string(admincore::kErrQUICWithoutMultiplex)},
      {"AnotherCertificateOnQUIC",
       "another certificate on QUIC: blocked",
       link(),
       offering({kMux, kV2}, other_certificate),
       false,
       "blocked",
       "direct-probing",
       "",
       "",
       {},
       blocked + "QUIC endpoint handshake failed closed: "},
  };
}

class PoolAcrossNamespaces : public ::testing::TestWithParam<Case> {};

TEST_P(PoolAcrossNamespaces, ProbesAdoptOrKeepTheRelay) {
  BRANTEL_REQUIRE_NETNS();
  if (!HaveTurnserver()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SCOPED_TRACE(GetParam().name);
  runCase(GetParam());
}

// Each case makes its own topology; ctest runs them side by side.
INSTANTIATE_TEST_SUITE_P(Paths, PoolAcrossNamespaces, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace brantel::netns
