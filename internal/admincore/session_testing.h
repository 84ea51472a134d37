// Test helpers for sessions with the in-process test Agent: a temporary
// local Admin with one paired Agent, the Agent joining the Node test relay
// in a thread of its own (for one session, or again and again for every
// session of a route), and unique relay routes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/node/node.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::admincore {

using namespace std::chrono_literals;
using base::Context;
using testpeers::RelayOptions;
using testpeers::RelayProcess;

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::unique_ptr<RelayProcess> startRelay(const RelayOptions& options = {}) {
  auto relay = RelayProcess::Start(options);
  EXPECT_TRUE(relay) << relay.error().Text();
  return relay ? std::move(*relay) : nullptr;
}

inline state::Permission fullPermission() {
  state::Permission p;
  p.Diagnostic = true;
  p.Shell = true;
  p.FileRoots = {"/srv"};
  p.TCPTargets = {"127.0.0.1:22"};
  return p;
}

// A local Admin identity in a temporary state with one paired Agent, the
// relay token file, and the Agent's side.
class Pairing {
 public:
  explicit Pairing(state::Permission permission = fullPermission(), std::string authorization_kind = "") {
    keys_ = std::make_shared<keystore::FileStore>(dir_.Join("keys"));
    auto local = node::Init(StatePath(), keys_, "admin-1", "admin", "example-ns", 0ns, std::nullopt);
    if (!local) {
      ADD_FAILURE() << local.error().Text();
      return;
    }
    admin_ = local->Data.Local;
    auto agent = identity::Generate("agent-1", "agent", "example-ns", 0ns, std::nullopt);
    if (!agent) {
      ADD_FAILURE() << agent.error().Text();
      return;
    }
    agent_ = std::move(*agent);
    state::PairingRecord rec;
    rec.Peer = agent_.bundle;
    auto digest = agent_.bundle.Digest();
    rec.PeerBundleDigest.assign(digest->begin(), digest->end());
    rec.Status = "paired";
    rec.Permissions = std::move(permission);
    rec.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    rec.PairingID = "0123456789abcdef0123456789abcdef";
    rec.UpdatedAtUnix = unixNow();
    if (authorization_kind == "delegation") {
      rec.AuthorizationKind = "delegation";
      rec.AuthorizationID = "fedcba9876543210fedcba9876543210";
      rec.PairingID = "delegation:" + rec.AuthorizationID;
      rec.IssuerSubject = "issuer";
      rec.IssuerInstance = "issuer-instance";
      rec.NotBeforeUnix = unixNow() - 7200;
      rec.NotAfterUnix = unixNow() - 3600;  // over an hour ago
    }
    if (auto s = local->PutPairing(rec); !s) ADD_FAILURE() << s.error().Text();
  }

  std::string StatePath() const { return dir_.Join("state.json"); }
  // A file beside the state.
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  void WriteToken(const std::string& token) {
    std::ofstream(dir_.Join("token")) << token << "\n";
    ::chmod(dir_.Join("token").c_str(), 0600);
  }

  // Settings for the relay (with its token and CA) and the given route.
  Config ConfigFor(const RelayProcess& relay, const std::string& route) {
    WriteToken(relay.Token());
    Config c = LocalConfig();
    c.RelayURL = relay.URL();
    c.Route = route;
    c.TokenFile = dir_.Join("token");
    c.RelayCA = relay.CAFile();
    c.ConnectTimeout = 60s;
    return c;
  }
  Config LocalConfig() const {
    Config c;
    c.StatePath = StatePath();
    c.KeyDir = dir_.Join("keys");
    c.KeyStore = "file";
    return c;
  }

  // The Agent's pairing record as stored, and its replacement.
  state::PairingRecord Record() const {
    auto local = node::Load(StatePath(), keys_);
    EXPECT_TRUE(local) << local.error().Text();
    if (!local) return {};
    auto rec = local->PairedPeer("agent");
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? *rec : state::PairingRecord{};
  }
  void Put(const state::PairingRecord& rec) {
    auto local = node::Load(StatePath(), keys_);
    ASSERT_TRUE(local) << local.error().Text();
    auto s = local->PutPairing(rec);
    ASSERT_TRUE(s) << s.error().Text();
  }

  testagent::Config AgentConfig(testagent::Faults faults = {}) const {
    return testagent::Config{agent_, admin_, std::move(faults)};
  }

  const identity::Generated& agent() const { return agent_; }
  const identity::Bundle& admin() const { return admin_; }

 private:
  base::TestTempDir dir_;
  std::shared_ptr<keystore::FileStore> keys_;
  identity::Bundle admin_;
  identity::Generated agent_;
};

// How the in-process Agent joins a relay route.
inline transport::wss::DialConfig agentDialConfig(std::string url, std::string token, std::string route,
                                                  transport::wss::TLSConfig tls,
                                                  std::chrono::nanoseconds rendezvous) {
  transport::wss::DialConfig c;
  c.RelayURL = std::move(url);
  c.Route = std::move(route);
  c.Role = "agent";
  c.Token = std::move(token);
  c.TLS = std::move(tls);
  c.RendezvousTimeout = rendezvous;
  return c;
}

// The Agent joining the relay on a route and serving one session, in a
// thread of its own.
class RelayAgent {
 public:
  RelayAgent(const RelayProcess& relay, const std::string& route, testagent::Config config) {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), 120s);
    result_ = std::async(std::launch::async, [this, url = relay.URL(), token = relay.Token(),
                                              pem = relay.CAFile(), route, config = std::move(config)] {
      testagent::Report report;
      std::ifstream in(pem);
      std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto tls = transport::wss::NewTLSConfig(ca, "");
      if (!tls) {
        report.error = "agent TLS: " + tls.error().Text();
        return report;
      }
      const transport::wss::DialConfig c = agentDialConfig(url, token, route, *tls, 90s);
      // The Agent joins once the relay listens (some tests start it late).
      auto carrier = transport::wss::Dial(ctx_, c);
      while (!carrier && !base::As<transport::wss::HTTPStatusError>(carrier.error()) && !ctx_.Done()) {
        ctx_.WaitFor(100ms);
        carrier = transport::wss::Dial(ctx_, c);
      }
      if (!carrier) {
        report.error = "agent dial: " + carrier.error().Text();
        return report;
      }
      auto server = testagent::ServerContext(config);
      if (!server) {
        report.error = "agent server: " + server.error().Text();
        return report;
      }
      return testagent::ServeSession(ctx_, config, server->get(), *carrier);
    });
  }
  ~RelayAgent() {
    cancel_();
    if (result_.valid()) result_.wait();
  }

  testagent::Report Wait() {
    EXPECT_EQ(result_.wait_for(90s), std::future_status::ready);
    return result_.get();
  }
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  base::CancelFunc cancel_;
  std::future<testagent::Report> result_;
};

// The in-process Agent waiting on one relay route for every session the
// Admin opens there: each pairing is served on a thread of its own while the
// Agent joins the route again.
class AgentLoop {
 public:
  AgentLoop(const RelayProcess& relay, std::string route, testagent::Config config) : config_(std::move(config)) {
    config_.on_multiplex = parents_.Callback();
    config_.on_logical = logical_.Callback();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    loop_ = std::thread([this, url = relay.URL(), token = relay.Token(), ca = relay.CAPem(), route] {
      auto tls = transport::wss::NewTLSConfig(ca, "");
      auto server = testagent::ServerContext(config_);
      if (!tls || !server) {
        ADD_FAILURE() << "agent setup failed";
        return;
      }
      const transport::wss::DialConfig c = agentDialConfig(url, token, route, *tls, 10min);
      while (!ctx_.Done()) {
        auto carrier = transport::wss::Dial(ctx_, c);
        if (!carrier) {
          ctx_.WaitFor(100ms);
          continue;
        }
        std::lock_guard lk(mu_);
        serving_.emplace_back([this, tls_ctx = *server, conn = std::shared_ptr<netio::Conn>(*carrier)] {
          sessions_.Add(testagent::ServeSession(ctx_, config_, tls_ctx.get(), conn));
        });
      }
    });
  }
  ~AgentLoop() {
    cancel_();
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& t : serving_) t.join();
  }

  // Sessions as they ended, parents as they began to multiplex, logical
  // streams as they ended.
  const testagent::ReportLog& sessions() const { return sessions_; }
  const testagent::ReportLog& parents() const { return parents_; }
  const testagent::ReportLog& logical() const { return logical_; }

 private:
  testagent::Config config_;
  testagent::ReportLog sessions_, parents_, logical_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
  std::thread loop_;
};

inline std::string uniqueRoute() {
  static std::atomic<int> n{0};
  return "route-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// The Agent of one session on a fresh route, serving the session's stream
// with `serve`, whose report is read after Wait.
template <class StreamReport>
struct StreamAgent {
  using Serve = std::function<StreamReport(const base::Context&, testagent::Report&, netio::Conn&)>;
  StreamAgent(const RelayProcess& relay, Pairing& pairing, Serve serve)
      : route(uniqueRoute()), report(std::make_shared<StreamReport>()) {
    testagent::Config config = pairing.AgentConfig();
    config.serve_stream = [serve = std::move(serve), out = report](const base::Context& ctx, testagent::Report& r,
                                                                   netio::Conn& stream) { *out = serve(ctx, r, stream); };
    agent = std::make_unique<RelayAgent>(relay, route, std::move(config));
  }
  testagent::Report Wait() { return agent->Wait(); }

  std::string route;
  std::shared_ptr<StreamReport> report;
  std::unique_ptr<RelayAgent> agent;
};

// The lines of the audit log beside the pairing's state, and their
// "result/reason_code" pairs.
inline std::vector<nlohmann::json> auditEntries(const Pairing& pairing) {
  std::vector<nlohmann::json> out;
  std::ifstream in(pairing.Join("audit.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}
inline std::vector<std::string> results(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("result", "") + "/" + e.value("reason_code", ""));
  return out;
}

// Suites whose tests share one relay.
class SharedRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = startRelay().release(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  static inline RelayProcess* relay_ = nullptr;
};

}  // namespace brantel::admincore
