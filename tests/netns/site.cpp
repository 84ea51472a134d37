/*
 * Brings up a test site: a namespace topology, optional private link addresses and a STUN server,
 * then a relay process in the namespace the options pick, and a pairing that yields the Admin's
 * and the Agent's configs. StartAgent builds an in-process Agent while the calling thread is
 * inside the agent namespace, so its loop thread and the sockets it opens belong there. The loop
 * keeps dialing the relay and gives each carrier its own serving thread. Path-selection streams go
 * to servePath, which keeps one ICE report per stream under ice_mu_.
 */
#include "tests/netns/site.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "internal/base/io.h"
#include "internal/platform/interfaces.h"
#include "internal/platform/process.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/wss/dial.h"

namespace brantel::netns {

namespace {

using namespace std::chrono_literals;

// Takes the first executable of these fixed paths, falling back to the bare name when none is.
std::string ipProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

// The interface of `ns` that holds the IPv4 address `address`.
base::Result<std::string> deviceWith(const std::string& ns, const std::string& address) {
  // Two layers of failure: entering the namespace, then listing its interfaces.
  auto list = InNamespace(ns, [] { return platform::Interfaces(); });
  if (!list) return base::Fail(list.error());
  if (!*list) return base::Fail((*list).error());
  std::array<uint8_t, 4> want{};
  if (::inet_pton(AF_INET, address.c_str(), want.data()) != 1) return base::Fail("not an IPv4 address: " + address);
  for (const auto& i : **list)
    for (const auto& p : i.prefixes)
      if (p.is4 && std::equal(want.begin(), want.end(), p.addr.begin())) return i.name;
  return base::Fail("no interface of " + ns + " holds " + address);
}

// Runs `ip -n <ns> addr add <cidr> dev <device>` on the device that already holds `on`; stderr is
// piped so that a failure carries ip's own message.
base::Status addAddress(const std::string& ns, const std::string& on, const std::string& cidr) {
  auto dev = deviceWith(ns, on);
  if (!dev) return base::Fail(dev.error());
  platform::Command c;
  c.Program = ipProgram();
  c.Args = {"-n", ns, "addr", "add", cidr, "dev", *dev};
  c.Stdout = platform::Stdio::Pipe();
  c.Stderr = platform::Stdio::Pipe();
  auto out = platform::RunCommand(base::Background(), c);
  if (!out) return base::Fail(out.error());
  if (!out->Status.Success()) return base::Fail("ip addr add " + cidr + " in " + ns + ": " + out->Err);
  return base::Ok();
}

}  // namespace

void EchoStream(netio::Conn& stream) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = stream.Read(buf);
    // A read error or a zero-byte read ends the echo, as does a failed write of the n bytes just
    // read.
    if (!n || *n == 0) return;
    if (!base::WriteFull(stream, std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> HintEndpoints(const std::string& hints) {
  std::vector<std::string> out;
  const std::string key = "\"endpoint\":\"";
  // A plain substring scan, not a JSON parse: each match yields the text up to the next quote, so
  // {"endpoint":"a:1"} gives "a:1"; the next search starts just past the key.
  for (size_t at = hints.find(key); at != std::string::npos; at = hints.find(key, at)) {
    at += key.size();
    out.push_back(hints.substr(at, hints.find('"', at) - at));
  }
  return out;
}

// ---------------------------------------------------------------------------

base::Result<std::unique_ptr<Site>> Site::Up(const SiteOptions& options) {
  std::unique_ptr<Site> site(new Site());
  auto topo = Topology::Up(options.topology);
  if (!topo) return base::Fail(topo.error());
  site->topology_ = std::move(*topo);
  const bool link = options.topology.kind == Kind::Link;

  // Private addresses are added only on Kind::Link, on the devices that hold the documentation
  // addresses.
  if (link && options.private_link) {
    if (auto st =
            addAddress(site->Namespace("admin"), addr::kLinkAdmin4, std::string(addr::kLinkAdminPrivate4) + "/24");
        !st)
      return base::Fail(st.error());
    if (auto st =
            addAddress(site->Namespace("agent"), addr::kLinkAgent4, std::string(addr::kLinkAgentPrivate4) + "/24");
        !st)
      return base::Fail(st.error());
  }
  if (options.stun) {
    if (link) return base::Fail("a STUN server needs the internet namespace of a NAT topology");
    auto stun = StunServer::Start(site->Namespace("internet"), addr::kInternet4);
    if (!stun) return base::Fail(stun.error());
    site->stun_ = std::move(*stun);
  }

  testpeers::RelayOptions relay;
  const bool own = options.topology.relayDelay.has_value();
  // relay_ns is captured by value, and every command the relay process runs is wrapped to run
  // inside that namespace.
  const std::string relay_ns = site->Namespace(own ? "relay" : link ? "admin" : "internet");
  relay.listen = own ? addr::kRelay4 : link ? addr::kLinkAdmin4 : addr::kInternet4;
  relay.wrap = [relay_ns](platform::Command c) { return InNamespace(relay_ns, std::move(c)); };
  auto started = testpeers::RelayProcess::Start(relay);
  if (!started) return base::Fail(started.error());
  site->relay_ = std::move(*started);
  site->pairing_ = std::make_unique<admincore::Pairing>();
  return site;
}

// Tears down in reverse order of Up: the relay and STUN processes end before the topology's
// namespaces are removed, and Down's result is ignored.
Site::~Site() {
  pairing_.reset();
  relay_.reset();
  stun_.reset();
  if (topology_) (void)topology_->Down();
}

std::vector<std::string> Site::STUN() const {
  if (!stun_) return {};
  return {stun_->URI()};
}

admincore::Config Site::AdminConfig(const std::string& route) {
  admincore::Config c = pairing_->ConfigFor(*relay_, route);
  c.P2PSTUN = STUN();
  return c;
}

base::Result<std::unique_ptr<EnterNamespace>> Site::EnterAdmin() const {
  return EnterNamespace::Into(Namespace("admin"));
}

base::Result<std::unique_ptr<SiteAgent>> Site::StartAgent(const std::string& route, SiteAgentOptions options) {
  std::unique_ptr<SiteAgent> a(new SiteAgent());
  // This raw pointer is captured by the callbacks and threads below; it stays valid because
  // ~SiteAgent joins every thread before any member goes.
  SiteAgent* agent = a.get();
  a->ice_ = std::move(options.ice);
  a->stun_ = STUN();
  a->serve_stream_ = std::move(options.serve_stream);
  a->config_ = pairing_->AgentConfig(options.faults);
  a->config_.capabilities = std::move(options.capabilities);
  a->config_.on_multiplex = a->parents_.Callback();
  a->config_.on_logical = a->logical_.Callback();
  a->config_.serve_stream = [agent](const base::Context& ctx, testagent::Report& r, netio::Conn& stream) {
    if (r.stream_type == session::kStreamPathSelection) return agent->servePath(ctx, r, stream);
    if (agent->serve_stream_) return agent->serve_stream_(ctx, r, stream);
    EchoStream(stream);
  };
  // The destructor cancels ctx_, which ends the dial loop and the sessions.
  std::tie(a->ctx_, a->cancel_) = base::WithCancel(base::Background());

  // Every socket and thread of the Agent from here on is the agent
  // namespace's.
  auto in = EnterNamespace::Into(Namespace("agent"));
  // On failure `a` is destroyed before any thread has started.
  if (!in) return base::Fail(in.error());
  if (options.direct) {
    auto direct = testagent::DirectListener::Start(a->config_, {}, std::string(addr::kLinkAgentPrivate4) + ":0",
                                                   a->sessions_.Callback());
    if (!direct) return base::Fail(direct.error());
    a->direct_ = std::move(*direct);
    // From here config_ is the listener's RelayConfig, so the sessions served over the relay use
    // it.
    a->config_ = a->direct_->RelayConfig();
  }
  // The relay's TLS is verified against the relay's own CA.
  auto tls = transport::wss::NewTLSConfig(relay_->CAPem(), "");
  if (!tls) return base::Fail(tls.error());
  auto server = testagent::ServerContext(a->config_);
  if (!server) return base::Fail(server.error());
  const transport::wss::DialConfig dial =
      admincore::agentDialConfig(relay_->URL(), relay_->Token(), route, *tls, std::chrono::minutes(10));
  // A failed dial waits 100 ms, or less if ctx_ ends, and retries; each carrier gets a serving
  // thread, added under mu_.
  a->loop_ = std::thread([agent, dial, tls_ctx = *server] {
    while (!agent->ctx_.Done()) {
      auto carrier = transport::wss::Dial(agent->ctx_, dial);
      if (!carrier) {
        agent->ctx_.WaitFor(100ms);
        continue;
      }
      std::lock_guard lk(agent->mu_);
      agent->serving_.emplace_back([agent, tls_ctx, conn = std::shared_ptr<netio::Conn>(*carrier)] {
        agent->sessions_.Add(testagent::ServeSession(agent->ctx_, agent->config_, tls_ctx.get(), conn));
      });
    }
  });
  return a;
}

// ---------------------------------------------------------------------------

SiteAgent::~SiteAgent() {
  // Cancelling first lets the loop and sessions see Done; the loop is joined before mu_ is taken,
  // so no serving thread is added while they are joined; the direct listener goes last.
  cancel_();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lk(mu_);
  for (auto& t : serving_) t.join();
  direct_.reset();
}

std::vector<testagent::IceReport> SiteAgent::Ice() const {
  std::lock_guard lk(ice_mu_);
  // Returns copies taken under ice_mu_, as far as each report has got.
  return {ice_reports_.begin(), ice_reports_.end()};
}

void SiteAgent::servePath(const base::Context& ctx, testagent::Report& r, netio::Conn& stream) {
  testagent::IceReport* report;
  {
    std::lock_guard lk(ice_mu_);
    // A std::list keeps this pointer valid while other path selections append reports.
    report = &ice_reports_.emplace_back();
  }
  transport::icequic::Options options;
  options.STUN = stun_;
  testagent::IceConfig ice{
      config_, {config_.admin.DeviceInstanceID, config_.self.bundle.DeviceInstanceID, r.session_id}, options, ice_, {}};
  // ice_mu_ is passed on so the report is updated under the same lock Ice() reads it with.
  testagent::ServePathSelection(ctx, stream, ice, *report, ice_mu_);
}

}  // namespace brantel::netns
