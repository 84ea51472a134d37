// The pool's peer-to-peer path as a user meets it: the real brantel
// executable and its Core broker in the admin namespace behind one NAT, the
// test Agent program in the agent namespace behind another, the test relay
// and coturn on the internet between them. Once the broker's probe has
// adopted the QUIC parent, a later command's session reports it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/netns/netns.h"
#include "tests/netns/site.h"

namespace brantel::netns {
namespace {

using Words = std::vector<std::string>;
using ::testing::HasSubstr;

// The first member `key` found anywhere in `j`, as text ("" when absent).
std::string member(const nlohmann::json& j, const std::string& key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [k, v] : j.items())
      if (auto found = member(v, key); !found.empty()) return found;
  }
  return "";
}

TEST(BrokerAcrossNamespaces, AdoptsTheQUICParentThroughTwoNATs) {
  BRANTEL_REQUIRE_NETNS();
  if (!HaveTurnserver()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SiteOptions options;
  options.topology.kind = Kind::Nat;
  options.stun = true;
  auto site = Site::Up(options);
  ASSERT_TRUE(site) << site.error().Text();
  const std::string stun = (*site)->STUN().at(0);

  e2e::TempHome home;
  e2e::BrokerGuard brokers(home);  // stopped before the namespaces go
  auto path = [&](const std::string& name) { return home.Path() + "/" + name; };
  // brantel in the admin namespace; the broker it starts stays there.
  auto brantel = [&](const Words& args) {
    platform::Command c;
    c.Program = e2e::BrantelBinary();
    c.Args = args;
    const platform::Command in = InNamespace((*site)->Namespace("admin"), c);
    e2e::RunOptions run;
    run.env = home.Env();
    return e2e::RunProgram(in.Program, in.Args, run);
  };
  auto admin = [&](Words words) {
    words.insert(words.begin() + 2,
                 {"--state", path("admin/state.json"), "--key-dir", path("admin/keys"), "--key-store", "file"});
    return brantel(words);
  };
  ASSERT_EQ(admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
  ASSERT_EQ(admin({"identity", "export", "--out", path("admin.bundle")}).exitCode, 0);
  const std::string instance = e2e::PairTestAgent(admin, path("agent-1"), "agent-1", {});
  ASSERT_FALSE(instance.empty());
  const auto& relay = (*site)->relay();
  home.WriteFile("token", relay.Token() + "\n");
  home.WriteFile(".config/brantel/desktop/config.json",
                 R"({"p2p_stun": [")" + stun + R"("], "state_path": ")" + path("admin/state.json") +
                     R"(", "key_dir": ")" + path("admin/keys") +
                     R"(", "key_store": "file", "connections": [{"subject": "agent-1", "instance": ")" + instance +
                     R"(", "relay_url": ")" + relay.URL() + R"(", "route": "route-1", "token_file": ")" +
                     path("token") + R"(", "relay_ca": ")" + relay.CAFile() + R"(", "p2p_port_prediction": true}]})");

  const std::string agent_ns = (*site)->Namespace("agent");
  auto agent = e2e::StartRelayAgent(path("agent-1"), path("admin.bundle"),
                                    {relay.URL(), relay.CAFile(), "route-1", path("token")},
                                    {"--ice-version", "2", "--stun", stun},
                                    [agent_ns](platform::Command c) { return InNamespace(agent_ns, std::move(c)); });
  ASSERT_NE(agent, nullptr);

  auto inspect = [&] {
    e2e::RunResult r = brantel({"inspect", "agent-1", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  const nlohmann::json first = inspect();
  EXPECT_EQ(member(first, "transport"), "relay-wss");

  // The relay parent asked for the paths, then the QUIC parent for the
  // capabilities: both serve logical streams.
  auto relay_parent = agent->Next("multiplex");
  ASSERT_TRUE(relay_parent);
  EXPECT_EQ((*relay_parent)["diagnostic"], "path");
  auto quic_parent = agent->Next("multiplex");
  ASSERT_TRUE(quic_parent) << "no parent over QUIC";
  EXPECT_EQ((*quic_parent)["diagnostic"], "multiplex");

  const nlohmann::json later = inspect();
  EXPECT_EQ(member(later, "transport"), "direct-quic") << later.dump();
  EXPECT_EQ(member(later, "path_state"), "direct");
  EXPECT_EQ(member(later, "path_reason"), "direct-ready");
  EXPECT_EQ(member(later, "parent_session_id"), (*quic_parent)["session_id"]);

  std::ifstream hints(path("admin/state.json.p2p-endpoints.json"));
  std::stringstream text;
  text << hints.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr(std::string("\"endpoint\":\"") + addr::kNatAgentPublic4 + ":"))
      << "the broker remembered where it reached the Agent";

  agent->Stop();
}

}  // namespace
}  // namespace brantel::netns
