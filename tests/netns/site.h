// A paired Admin and Agent across network namespaces, for tests and
// benchmarks of the pool's better paths: the topology, coturn as STUN
// server, the Node test relay reachable from both sides, the Admin's
// temporary home with one pairing, and the in-process Agent whose every
// socket (relay, direct TCP listener, ICE and QUIC) lives in the agent
// namespace. The Admin's side runs on the test's own threads: everything
// the pool opens is made in the admin namespace when the thread that first
// opens a pooled session (and so starts the pool's watcher and probes) has
// entered it with EnterAdmin.
//
// Where the relay listens: on Kind::Link at the Admin's link address in
// the admin namespace, or with TopologyOptions::relayDelay at 203.0.113.1
// in the relay namespace behind its own delayed link; otherwise at
// 203.0.113.1 in the internet namespace, reached through the NAT routers
// (which always masquerade TCP). Either way the relay's traffic crosses
// the Agent's link like the direct paths, so a delay or loss there weighs
// on both.
//
//   auto site = netns::Site::Up({.topology = {.kind = netns::Kind::Nat}, .stun
//   = true}); auto agent = (*site)->StartAgent(route, {.capabilities = {mux,
//   ice_v2}}); auto in = (*site)->EnterAdmin(); admincore::SessionPool pool;
//   auto client = admincore::New((*site)->AdminConfig(route));
//   auto s = pool.open(ctx, *client, "file");  // echoed by the Agent
//
// Destroy in reverse order of making: the pool and the Agent before the
// Site. Root only, like every namespace test (BRANTEL_REQUIRE_NETNS()).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/session_testing.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "tests/netns/netns.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/agent/direct_agent.h"
#include "tests/peers/agent/ice_agent.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::netns {

// Kind::Link with SiteOptions::private_link: private addresses beside the
// documentation ones, since a direct TCP offer names a private address.
namespace addr {
inline constexpr char kLinkAdminPrivate4[] = "10.88.0.1";
inline constexpr char kLinkAgentPrivate4[] = "10.88.0.2";
}  // namespace addr

struct SiteOptions {
  TopologyOptions topology{};
  // coturn at 203.0.113.1:3478 in the internet namespace (not Kind::Link);
  // its URI is in the Admin's and the Agent's STUN settings.
  bool stun = false;
  // Kind::Link: 10.88.0.1/24 and 10.88.0.2/24 on the link too.
  bool private_link = false;
};

struct SiteAgentOptions {
  // What the Agent announces: multiplexing and the ICE path versions.
  std::vector<std::string> capabilities{std::string(session::kCapabilityMultiplex)};
  // How it answers as the ICE peer, and its session faults everywhere.
  testagent::IceFaults ice{};
  testagent::Faults faults{};
  // A direct TCP listener at kLinkAgentPrivate4, offered in its answers.
  bool direct = false;
  // Serves the streams other than "path-selection", on relay, direct and
  // QUIC parents alike; by default every byte is echoed.
  std::function<void(const base::Context&, testagent::Report&, netio::Conn&)> serve_stream{};
};

// The in-process Agent of a Site on one relay route: it joins again as
// soon as a joined connection is paired, and serves each session on a
// thread of its own until destroyed.
class SiteAgent {
 public:
  ~SiteAgent();
  SiteAgent(const SiteAgent&) = delete;
  SiteAgent& operator=(const SiteAgent&) = delete;

  // Sessions and logical streams as they ended, parents as they began to
  // multiplex (on any road).
  const testagent::ReportLog& sessions() const { return sessions_; }
  const testagent::ReportLog& parents() const { return parents_; }
  const testagent::ReportLog& logical() const { return logical_; }
  // One report per path selection served, as far as each has got.
  std::vector<testagent::IceReport> Ice() const;
  // The direct listener, when the options asked for one.
  testagent::DirectListener* Direct() const { return direct_.get(); }

 private:
  friend class Site;
  SiteAgent() = default;
  void servePath(const base::Context& ctx, testagent::Report& r, netio::Conn& stream);

  testagent::Config config_;
  testagent::IceFaults ice_;
  std::vector<std::string> stun_;
  std::function<void(const base::Context&, testagent::Report&, netio::Conn&)> serve_stream_;
  testagent::ReportLog sessions_, parents_, logical_;
  mutable std::mutex ice_mu_;
  std::list<testagent::IceReport> ice_reports_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<testagent::DirectListener> direct_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
  std::thread loop_;
};

class Site {
 public:
  static base::Result<std::unique_ptr<Site>> Up(const SiteOptions& options);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  Topology& topology() { return *topology_; }
  std::string Namespace(const std::string& role) const { return topology_->Namespace(role); }
  const testpeers::RelayProcess& relay() const { return *relay_; }
  admincore::Pairing& pairing() { return *pairing_; }
  // {"stun:203.0.113.1:3478"} with a STUN server, else empty.
  std::vector<std::string> STUN() const;

  // The Admin's settings for the relay route, with the site's STUN servers
  // (port prediction off; the test sets what it needs).
  admincore::Config AdminConfig(const std::string& route);
  // The calling thread stays in the admin namespace while the result lives.
  base::Result<std::unique_ptr<EnterNamespace>> EnterAdmin() const;
  // The Agent joined to `route` from the agent namespace.
  base::Result<std::unique_ptr<SiteAgent>> StartAgent(const std::string& route, SiteAgentOptions options = {});

 private:
  Site() = default;

  std::unique_ptr<Topology> topology_;  // first made, last gone
  std::unique_ptr<StunServer> stun_;
  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::unique_ptr<admincore::Pairing> pairing_;
};

// Echoes every byte of a stream until it ends.
void EchoStream(netio::Conn& stream);

// A file's whole text ("" when it cannot be read).
std::string ReadText(const std::string& path);

// The "endpoint" values of an endpoint hint file's text, in file order.
std::vector<std::string> HintEndpoints(const std::string& hints);

}  // namespace brantel::netns
