// The pool's peer-to-peer path as a user meets it: the real brantel
// executable and its Core broker in the admin namespace behind one NAT, the
// test Agent program in the agent namespace behind another, the test relay
// and coturn on the internet between them. Every command starts on the
// relay; once the broker's probe has adopted the QUIC parent a later
// command's session reports it, and where no UDP path exists the probe
// gives up within its time limit and the relay stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/netns/netns.h"
#include "tests/netns/site.h"

namespace brantel::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a probe may take when the Agent offers ICE version 2; within it
// the probe either adopts a path or backs off.
constexpr auto kProbeLimit = 20s;

// The first member `key` found anywhere in `j`, as text ("" when absent).
std::string member(const nlohmann::json& j, const std::string& key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [k, v] : j.items())
      if (auto found = member(v, key); !found.empty()) return found;
  }
  return "";
}

// Where each Agent of a case lives: its subject, namespace role and route.
struct AgentPlace {
  std::string subject, role, route;
};
const AgentPlace kAgent1{"agent-1", "agent", "route-1"};
const AgentPlace kAgent2{"agent-2", "agent2", "route-2"};

// The Admin's identity and the Agents' pairings, made once per program
// (offline, each Agent's when a case first needs it) and copied into the
// home of every case.
class Identities {
 public:
  static Identities& Get() {
    static Identities* made = [] {
      auto* ids = new Identities();
      EXPECT_EQ(ids->admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
      EXPECT_EQ(ids->admin({"identity", "export", "--out", ids->path("admin.bundle")}).exitCode, 0);
      return ids;
    }();
    return *made;
  }

  // The Agent's device instance; "" after a failure.
  std::string Instance(const std::string& subject) {
    std::lock_guard lock(mu_);
    auto& instance = instance_[subject];
    if (instance.empty()) {
      instance = e2e::PairTestAgent([this](Words w) { return admin(std::move(w)); }, path(subject), subject, {});
      EXPECT_FALSE(instance.empty()) << "pairing " << subject;
    }
    return instance;
  }

  // Everything made so far, into the directory `to`.
  std::error_code CopyTo(const std::string& to) {
    std::lock_guard lock(mu_);
    std::error_code ec;
    fs::copy(home_.Path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return ec;
  }

 private:
  Identities() = default;
  std::string path(const std::string& name) const { return home_.Path() + "/" + name; }
  e2e::RunResult admin(Words words) const {
    words.insert(words.begin() + 2,
                 {"--state", path("admin/state.json"), "--key-dir", path("admin/keys"), "--key-store", "file"});
    e2e::RunOptions run;
    run.env = home_.Env();
    return e2e::RunProgram(e2e::BrantelBinary(), words, run);
  }

  std::mutex mu_;
  e2e::TempHome home_;
  std::map<std::string, std::string> instance_;  // subject -> device instance
};

// One Admin home with its broker in the admin namespace of a site, and the
// test Agent programs joined to the site's relay from their namespaces.
// The broker is stopped before the Agents and the site go.
class Brokered {
 public:
  static std::unique_ptr<Brokered> Up(const TopologyOptions& topology, const std::vector<AgentPlace>& agents) {
    Identities& ids = Identities::Get();
    std::map<std::string, std::string> instance;
    for (const AgentPlace& a : agents) instance[a.subject] = ids.Instance(a.subject);
    std::unique_ptr<Brokered> b(new Brokered());
    SiteOptions options;
    options.topology = topology;
    options.stun = true;
    auto site = Site::Up(options);
    EXPECT_TRUE(site) << site.error().Text();
    if (!site) return nullptr;
    b->site_ = std::move(*site);
    const std::error_code ec = ids.CopyTo(b->home_.Path());
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return nullptr;

    const auto& relay = b->site_->relay();
    b->home_.WriteFile("token", relay.Token() + "\n");
    nlohmann::json connections = nlohmann::json::array();
    for (const AgentPlace& a : agents)
      connections.push_back({{"subject", a.subject},
                             {"instance", instance.at(a.subject)},
                             {"relay_url", relay.URL()},
                             {"route", a.route},
                             {"token_file", b->Path("token")},
                             {"relay_ca", relay.CAFile()},
                             {"p2p_port_prediction", true}});
    nlohmann::json config = {{"p2p_stun", b->site_->STUN()},
                             {"state_path", b->Path("admin/state.json")},
                             {"key_dir", b->Path("admin/keys")},
                             {"key_store", "file"},
                             {"connections", connections}};
    b->home_.WriteFile(".config/brantel/desktop/config.json", config.dump());

    for (const AgentPlace& a : agents) {
      const std::string ns = b->site_->Namespace(a.role);
      auto agent = e2e::StartRelayAgent(b->Path(a.subject), b->Path("admin.bundle"),
                                        {relay.URL(), relay.CAFile(), a.route, b->Path("token")},
                                        {"--ice-version", "2", "--stun", b->site_->STUN().at(0)},
                                        [ns](platform::Command c) { return InNamespace(ns, std::move(c)); });
      if (!agent) return nullptr;
      b->agents_[a.subject] = std::move(agent);
    }
    return b;
  }

  ~Brokered() {
    e2e::StopBrokers(home_);
    agents_.clear();
  }

  Site& site() { return *site_; }
  testagent::AgentProcess& agent(const std::string& subject) { return *agents_.at(subject); }
  std::string Path(const std::string& name) const { return home_.Path() + "/" + name; }
  std::string Hints() const { return ReadText(Path("admin/state.json.p2p-endpoints.json")); }

  // brantel with `args` in the admin namespace, in this home.
  e2e::RunResult Brantel(const Words& args) const {
    platform::Command c;
    c.Program = e2e::BrantelBinary();
    c.Args = args;
    const platform::Command in = InNamespace(site_->Namespace("admin"), c);
    e2e::RunOptions run;
    run.env = home_.Env();
    return e2e::RunProgram(in.Program, in.Args, run);
  }

  // "inspect SUBJECT --json": the session that one command got.
  nlohmann::json Inspect(const std::string& subject) const {
    e2e::RunResult r = Brantel({"inspect", subject, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

 private:
  Brokered() = default;

  std::unique_ptr<Site> site_;  // first made, last gone
  e2e::TempHome home_;
  std::map<std::string, std::unique_ptr<testagent::AgentProcess>> agents_;
};

// The QUIC parent that the Agent began to serve once the relay parent had
// answered the path question; its report, or nullopt.
std::optional<nlohmann::json> quicParent(testagent::AgentProcess& agent) {
  auto relay_parent = agent.Next("multiplex", kProbeLimit);
  if (!relay_parent) return std::nullopt;
  EXPECT_EQ((*relay_parent)["diagnostic"], "path");
  auto quic_parent = agent.Next("multiplex", kProbeLimit);
  if (quic_parent) {
    EXPECT_EQ((*quic_parent)["diagnostic"], "multiplex");
  }
  return quic_parent;
}

// A later command's session once the QUIC parent is adopted.
void expectOnQUIC(const Brokered& b, const std::string& subject, const nlohmann::json& quic_parent) {
  const nlohmann::json later = b.Inspect(subject);
  EXPECT_EQ(member(later, "transport"), "direct-quic") << later.dump();
  EXPECT_EQ(member(later, "path_state"), "direct");
  EXPECT_EQ(member(later, "path_reason"), "direct-ready");
  EXPECT_EQ(member(later, "parent_session_id"), quic_parent["session_id"]);
}

// Inspects the device every second until its probe has ended (or the
// probe's limit and a margin passed), handing each answer to `each`; the
// last answer is returned, and the probe must have ended within its limit.
nlohmann::json untilSettled(const Brokered& b, const std::string& subject, std::chrono::steady_clock::time_point since,
                            const std::function<void(const nlohmann::json&)>& each = {}) {
  nlohmann::json seen;
  do {
    std::this_thread::sleep_for(1s);
    seen = b.Inspect(subject);
    if (each) each(seen);
  } while (member(seen, "path_state") == "probing" && std::chrono::steady_clock::now() - since < kProbeLimit + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - since, kProbeLimit) << "the probe gave up after its time limit";
  return seen;
}

// The probe ended without a path: the relay kept, with the back-off's reason.
void expectRelayEnd(const nlohmann::json& seen) {
  EXPECT_EQ(member(seen, "transport"), "relay-wss") << seen.dump();
  EXPECT_EQ(member(seen, "path_state"), "relay") << seen.dump();
  EXPECT_EQ(member(seen, "path_reason"), "udp-unreachable");
}

// Commands until the probe has ended without a path: each still runs on
// the relay, and the last one reports the back-off's reason.
void expectRelayKept(const Brokered& b, const std::string& subject, std::chrono::steady_clock::time_point since) {
  expectRelayEnd(untilSettled(b, subject, since, [](const nlohmann::json& seen) {
    EXPECT_EQ(member(seen, "transport"), "relay-wss") << seen.dump();
  }));
}

// Commands until the probe has ended, on whichever path it ended.
void expectSettled(const Brokered& b, const std::string& subject, std::chrono::steady_clock::time_point since) {
  const nlohmann::json seen = untilSettled(b, subject, since);
  if (member(seen, "path_state") != "direct") {
    expectRelayEnd(seen);
    return;
  }
  EXPECT_EQ(member(seen, "transport"), "direct-quic") << seen.dump();
  EXPECT_EQ(member(seen, "path_reason"), "direct-ready");
}

struct Case {
  std::string name;
  TopologyOptions topology;
  bool direct;  // ends on QUIC; otherwise the relay is kept
  // Further checks once the path is settled.
  std::function<void(Brokered&)> more{};
  std::vector<AgentPlace> agents{kAgent1};
  // The outcome depends on which side's first check reaches a router
  // first, so either end is right; `direct` is only the usual one.
  bool either = false;
};

TopologyOptions privateSites(NatMode admin, NatMode agent) {
  return {.kind = Kind::Private, .natAdmin = admin, .natAgent = agent};
}

void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  auto b = Brokered::Up(c.topology, c.agents);
  ASSERT_NE(b, nullptr);
  // The first command of each Agent opens its entry on the relay and starts
  // the probe; the probes of several Agents run side by side.
  for (const AgentPlace& a : c.agents) EXPECT_EQ(member(b->Inspect(a.subject), "transport"), "relay-wss");
  const auto probing = std::chrono::steady_clock::now();
  for (const AgentPlace& a : c.agents) {
    SCOPED_TRACE(a.subject);
    if (c.either) {
      expectSettled(*b, a.subject, probing);
    } else if (c.direct) {
      auto quic = quicParent(b->agent(a.subject));
      ASSERT_TRUE(quic) << "no parent over QUIC";
      expectOnQUIC(*b, a.subject, *quic);
    } else {
      expectRelayKept(*b, a.subject, probing);
    }
  }
  if (c.more) c.more(*b);
}

// The QUIC parent leads to the Agent's public address, never to its
// private one, and no datagram of either side went to the other's private
// LAN: an off-link private candidate is skipped.
void reachedPublicly(Brokered& b) {
  const auto endpoints = HintEndpoints(b.Hints());
  ASSERT_EQ(endpoints.size(), 1u) << b.Hints();
  EXPECT_THAT(endpoints[0], StartsWith(std::string(addr::kNatAgentPublic4) + ":"));
  for (const char* router : {"nat-admin", "nat-agent"}) {
    auto sent = b.site().topology().PrivateSent(router);
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(*sent, 0u) << "datagrams for the other site's private LAN reached " << router;
  }
}

// The NAT's filter saw the UDP that it dropped.
std::function<void(Brokered&)> droppedAt(const std::string& router) {
  return [router](Brokered& b) {
    auto dropped = b.site().topology().Drops(router);
    ASSERT_TRUE(dropped) << dropped.error().Text();
    EXPECT_GT(*dropped, 0u);
  };
}

// UDP dropped at the Admin's NAT once the QUIC parent is adopted: the
// parent dies with its path, and commands go on over the relay again, the
// first of them within the QUIC connection's idle limit. A command that
// was opening its stream on the dying parent fails, as a failed logical
// authentication does, and says it may be retried; only that one.
void pathDies(Brokered& b) {
  constexpr auto kIdleLimit = 45s;
  ASSERT_TRUE(b.site().topology().SetNat("nat-admin", NatMode::UdpDrop));
  const auto cut = std::chrono::steady_clock::now();
  nlohmann::json seen;
  int failed = 0;
  do {
    std::this_thread::sleep_for(1s);
    e2e::RunResult r = b.Brantel({"inspect", "agent-1", "--json"});
    seen = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exitCode != 0) {
      ++failed;
      EXPECT_EQ(r.exitCode, 69) << r.out << r.err;
      EXPECT_THAT(member(seen, "last_error"), StartsWith("logical dual-identity session failed closed: ")) << r.out;
      EXPECT_EQ(seen["error"]["retryable"], true) << r.out;
      seen = {};
    }
  } while (member(seen, "transport") != "relay-wss" && std::chrono::steady_clock::now() - cut < kIdleLimit + 15s);
  EXPECT_EQ(member(seen, "transport"), "relay-wss") << seen.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - cut, kIdleLimit) << "the dead parent was kept past the idle limit";
  EXPECT_LE(failed, 1) << "commands failed after the parent had died";
}

std::vector<Case> topologies() {
  return {
      {"private LANs behind two NATs: QUIC to the Agent's public mapping",
       privateSites(NatMode::Masquerade, NatMode::Masquerade), true, reachedPublicly},
      {"symmetric NAT at the Admin: the relay kept", privateSites(NatMode::Symmetric, NatMode::Masquerade), false},
      {"symmetric NATs on both sides: the relay kept", privateSites(NatMode::Symmetric, NatMode::Symmetric), false},
      {"symmetric NAT at the Admin, the Agent's ICE ports forwarded: QUIC",
       privateSites(NatMode::Symmetric, NatMode::Forwarded), true},
      {"UDP dropped at the Admin's NAT: the relay kept", privateSites(NatMode::UdpDrop, NatMode::Masquerade), false,
       droppedAt("nat-admin")},
      {"only STUN passes the Admin's NAT: the relay kept", privateSites(NatMode::QuicDrop, NatMode::Masquerade),
       false,
       [](Brokered& b) {
         // The connectivity checks passed; the QUIC handshake then found no
         // way through.
         droppedAt("nat-admin")(b);
         auto ice = b.agent("agent-1").Next("ice", kProbeLimit);
         ASSERT_TRUE(ice) << "the Agent's path selection did not end";
         EXPECT_EQ((*ice)["quic_served"], false);
         EXPECT_THAT((*ice)["error"].get<std::string>(), StartsWith("handshake: "));
       }},
      // The Agent usually checks first (it has both offers first), so its
      // check reaches the Admin's router before the Admin has sent
      // anything; the flow the router keeps for it takes the mapping that
      // the Admin's checks to the Agent would have had, those leave from
      // another port, and the Agent's NAT drops them. Under load the
      // Admin's first check can leave before the Agent's arrives, and then
      // QUIC goes through.
      {"a router letting UDP reach its own address: the relay kept unless the Admin checks first",
       privateSites(NatMode::Unfiltered, NatMode::Masquerade), false, {}, {kAgent1}, true},
      {"the adopted path dying: the relay again", privateSites(NatMode::Masquerade, NatMode::Masquerade), true,
       pathDies},
      {"two devices behind one NAT: each on its own QUIC parent",
       privateSites(NatMode::Masquerade, NatMode::Masquerade), true,
       [](Brokered& b) {
         const auto endpoints = HintEndpoints(b.Hints());
         ASSERT_EQ(endpoints.size(), 2u) << b.Hints();
         EXPECT_NE(endpoints[0], endpoints[1]);
         for (const auto& e : endpoints) EXPECT_THAT(e, StartsWith(std::string(addr::kNatAgentPublic4) + ":"));
       },
       {kAgent1, kAgent2}},
  };
}

// Independent cases, each with its own sites, Admin home and broker, run
// side by side: most of their time is spent waiting on the network.
TEST(BrokerAcrossTopologies, EachEndsOnItsPath) {
  BRANTEL_REQUIRE_NETNS();
  if (!HaveTurnserver()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const std::vector<Case> cases = topologies();
  constexpr size_t kAtOnce = 4;
  std::vector<std::thread> running;
  for (size_t next = 0; next < cases.size();) {
    for (; running.size() < kAtOnce && next < cases.size(); ++next)
      running.emplace_back([&c = cases[next]] { runCase(c); });
    running.front().join();
    running.erase(running.begin());
  }
  for (auto& t : running) t.join();
}

TEST(BrokerAcrossNamespaces, AdoptsTheQUICParentThroughTwoNATs) {
  BRANTEL_REQUIRE_NETNS();
  if (!HaveTurnserver()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  auto b = Brokered::Up({.kind = Kind::Nat}, {kAgent1});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(member(b->Inspect("agent-1"), "transport"), "relay-wss");
  // The relay parent asked for the paths, then the QUIC parent for the
  // capabilities: both serve logical streams.
  auto quic = quicParent(b->agent("agent-1"));
  ASSERT_TRUE(quic) << "no parent over QUIC";
  expectOnQUIC(*b, "agent-1", *quic);
  EXPECT_THAT(b->Hints(), HasSubstr(std::string("\"endpoint\":\"") + addr::kNatAgentPublic4 + ":"))
      << "the broker remembered where it reached the Agent";
}

}  // namespace
}  // namespace brantel::netns
