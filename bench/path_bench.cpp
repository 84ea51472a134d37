// Bulk bytes on one logical stream over each kind of parent connection,
// against OpenSSH on loopback, side by side in one run; and how long the
// pool takes to move a new entry from the relay to a direct TCP parent.
//
//   path_bench [--runs N] [--warmup N] [--mib N] [--upgrades N] [--relay fast|node]
//              [--roads relay,direct,quic,ssh] [--sshd DIR --sshd-port PORT]
//
// Everything on the brantel side runs in this process, as the pool's own
// tests run it: a local Admin paired with the in-process test Agent, which
// waits on a route of the local test relay for every session and also
// listens for direct TCP on 127.0.0.1 (the listener that its path answers
// offer), and the Admin's session pool. Roads:
//
//   relay   a pool entry in transport mode "relay-only": the parent is the
//           relay session (WebSocket over TLS through the test relay, then
//           the end-to-end TLS inside it). The relay is the fast test relay
//           (brantel-test-fast-relay) unless --relay node asks for the Node
//           relay, whose single thread carries less than ssh does here.
//   direct  a pool entry in the default mode: the first request's probe
//           dials the offered listener and adopts the direct TCP parent;
//           every measured stream must report "direct-tcp".
//   quic    a parent on a QUIC connection over loopback UDP to the test
//           Agent's QUIC server: dialQUIC over a UDP path, the "diagnostic"
//           hello and proofs and the multiplexing question on the QUIC
//           stream, then the multiplexer's client side with the pool's
//           settings; each run opens a logical stream on it as the pool
//           does (a multiplexed stream, its own hello and proofs). This is
//           the parent WITHOUT the pool: the pool adopts no QUIC parent
//           until the peer-to-peer road (ICE) exists.
//   ssh     one ssh ControlMaster connection to the loopback sshd of
//           bench/loopback_sshd.sh; each run is an ssh process over it, as
//           each brantel run is a stream over an open parent: up is
//           `wc -c` fed the bytes, down is `head -c N /dev/zero`. Its bytes
//           pass through the master's Unix socket too, a hop the in-process
//           brantel roads do not have.
//
// Each run moves --mib MiB (default 64) up, Admin to Agent, on one stream
// (the Agent answers with the count it received), then as much down on
// another; each is timed from the stream's opening (the pool's open, the
// ssh spawn) to its end (close, reaping). Runs go round the roads in a
// rotating order, so that machine noise hits all of them. The report gives
// per road and direction the median and the p90 (the slow run: the 10th
// percentile of the rate) in MiB/s, and each brantel road's ratio to the
// relay road, to the direct TCP road and to ssh (above 1 is faster); the
// CPU seconds of this process (both sides, all threads) per GiB moved, and
// their ratio to the direct TCP road's; for the QUIC road its connection's
// own account over the measured runs: datagrams each way, packets lost,
// the largest bytes in flight, the congestion and receive windows, how
// often the peer's window or the congestion window held the sender, and
// the CPU per datagram.
//
// Upgrade: --upgrades times (default 20), a new pool and a new entry in the
// default mode; from the first request to the entry's path reason
// "direct-ready" (the probe runs beside the first stream), and the first
// request's own time (the relay parent and its first logical stream).
//
// Output: a table, then one JSON line per road and one for the upgrade.
// Without --sshd only the brantel roads are measured.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/bulk.h"
#include "bench/fixture.h"
#include "bench/upgrade.h"
#include "bench/helpers.h"
#include "bench/quic_stats.h"
#include "internal/admincore/client.h"
#include "internal/admincore/pool/internal.h"
#include "internal/admincore/pool/pool.h"
#include "internal/admincore/session_testing.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/platform/process.h"
#include "internal/securechannel/securechannel.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/session/logical.h"
#include "internal/session/multiplex.h"
#include "internal/session/proof.h"
#include "internal/transport/quic/quic.h"
#include "tests/peers/agent/direct_agent.h"
#include "tests/peers/agent/quic_agent.h"
#include "tests/peers/relay/relay_process.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::bulkDown;
using bench::bulkUp;
using bench::Fail;
using bench::must;
using bench::seconds;
using bench::serveBulk;
using bench::SSHMaster;
using bench::Words;
using base::Result;
using base::Status;
namespace icequic = transport::icequic;

constexpr std::string_view kStream = session::kStreamTCPForward;
const std::string kScope(64, 'b');

struct Options {
  int runs = 5, warmup = 1, upgrades = 20;
  size_t mib = 64;
  std::vector<std::string> roads{"relay", "direct", "quic", "ssh"};
  testpeers::RelayKind relay = testpeers::RelayKind::Fast;
  bench::LoopbackSSH ssh;
};

// A road: opens a stream, runs one direction on it, closes it.
struct Road {
  std::string name;
  std::function<void(bool up, uint64_t bytes)> run;
  std::vector<double> up, down;  // MiB/s per measured run
  std::string note;
  std::vector<double> cpu_up, cpu_down;  // CPU seconds of this process per GiB moved
};

// A pooled road: the stream must sit on a parent of `transport`.
std::function<void(bool, uint64_t)> pooled(admincore::SessionPool& pool, const admincore::Client& client,
                                           std::string name, std::string transport) {
  return [&pool, &client, name = std::move(name), transport = std::move(transport)](bool up, uint64_t bytes) {
    auto s = must(pool.open(base::Background(), client, kStream), name + ": open");
    if (s.Info.Transport != transport)
      Fail(name + ": the stream runs over " + s.Info.Transport + ", not " + transport + " (path state " +
           s.Info.PathState + ", reason " + s.Info.PathReason + ")");
    up ? bulkUp(*s.Secure, bytes, name) : bulkDown(*s.Secure, bytes, name);
    (void)s.Close();
  };
}

// The QUIC parent without the pool, and logical streams opened on it as
// the pool opens them.
class QuicParent {
 public:
  QuicParent(const admincore::Client& client, const identity::Bundle& agent, const testagent::QuicAgent& server)
      : client_(client) {
    const node::Local local = must(client.load(), "quic: load");
    auto path = must(icequic::UDPPath::Listen(icequic::AddrPort{*icequic::Addr::Parse("127.0.0.1"), 0}), "quic: udp");
    path->SetRemote(server.Addr());
    auto tls = must(securechannel::clientConfigProtocol(nullptr, securechannel::kApplicationProtocol,
                                                        local.Data.Local, local.Secrets, agent),
                    "quic: TLS configuration");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    conn_ = must(icequic::dialQUIC(ctx, path, tls, kScope, 3), "quic: dial");
    info_ = must(session::OpenAuthenticatedClient(ctx, *conn_, session::kStreamDiagnostic, local.Data.Local,
                                                  local.Secrets, agent),
                 "quic: parent session");
    cancel();
    (void)conn_->SetDeadline(netio::Clock::now() + admincore::kParentQueryTimeout);
    const auto caps = must(session::DiagnosticCapabilities(*conn_), "quic: capabilities");
    (void)conn_->SetDeadline(netio::TimePoint{});
    if (!admincore::hasMultiplex(caps)) Fail("quic: the Agent does not multiplex");
    mux_ = must(yamux::Session::Client(conn_, session::MultiplexAdminConfig()), "quic: multiplexer");
  }
  ~QuicParent() {
    if (mux_) (void)mux_->Close();
  }
  icequic::Stats Statistics() const { return conn_->Statistics(); }

  void Run(bool up, uint64_t bytes) {
    auto stream = must(mux_->OpenStream(), "quic: stream");
    auto logical = session::LogicalConnection(stream, stream->StreamID(), conn_, info_);
    // As the pool does for every stream: the node and the pairing afresh.
    const admincore::Config config = client_.Config();
    const node::Local local = must(client_.load(), "quic: load");
    const auto pairing = must(local.PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance),
                              "quic: pairing");
    (void)must(session::OpenAuthenticatedClient(base::Background(), *logical, kStream, local.Data.Local,
                                                local.Secrets, pairing.Peer),
               "quic: logical session");
    up ? bulkUp(*logical, bytes, "quic") : bulkDown(*logical, bytes, "quic");
    (void)logical->Close();
  }

 private:
  const admincore::Client& client_;
  std::shared_ptr<icequic::Conn> conn_;
  session::Info info_;
  std::shared_ptr<yamux::Session> mux_;
};

struct Upgrade {
  std::vector<double> ready_ms, first_ms;
};

// A new pool per sample.
Upgrade measureUpgrades(const admincore::Client& client, int samples) {
  Upgrade u;
  for (int i = 0; i < samples; i++) {
    const auto sample = bench::upgradeOnce(client, kStream);
    u.ready_ms.push_back(sample.ready_ms);
    u.first_ms.push_back(sample.first_ms);
  }
  return u;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

nlohmann::ordered_json rates(const std::vector<double>& v) {
  const auto s = bench::Summarize(v);
  return {{"n", s.n},
          {"median_mib_per_s", bench::Round3(s.median)},
          {"p90_mib_per_s", bench::Round3(s.p10)},
          {"min_mib_per_s", bench::Round3(s.min)},
          {"max_mib_per_s", bench::Round3(s.max)}};
}

// The one-minute load average, as uptime shows it.
double load() {
  double avg[1] = {0};
  return ::getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

void report(const std::vector<Road>& roads, const std::optional<Upgrade>& upgrade, const Options& opt,
            double load_before, const std::optional<nlohmann::ordered_json>& quic_stats) {
  const Road* relay = nullptr;
  const Road* direct = nullptr;
  const Road* ssh = nullptr;
  for (const Road& r : roads) {
    if (r.name == "relay") relay = &r;
    if (r.name == "direct") direct = &r;
    if (r.name == "ssh") ssh = &r;
  }
  auto med = [](const std::vector<double>& v) { return bench::Summarize(v).median; };
  auto p90 = [](const std::vector<double>& v) { return bench::Summarize(v).p10; };
  auto cell = [](const Road* base, double v, double b) {
    char buf[32];
    if (base && b > 0) std::snprintf(buf, sizeof buf, "%.2f", ratio(v, b));
    else std::snprintf(buf, sizeof buf, "-");
    return std::string(buf);
  };
  if (!roads.empty()) {
    std::printf("%zu MiB up then %zu MiB down per run, one stream each, %s test relay, MiB/s (p90: the slow run); "
                "ratios of rates, above 1 is faster; %d interleaved runs per road\n",
                opt.mib, opt.mib, testpeers::RelayKindName(opt.relay), opt.runs);
    std::printf("%-7s %4s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s  %s\n", "road", "dir", "median", "p90", "/relay",
                "/relay", "/direct", "/direct", "/ssh", "/ssh", "cpu s/GiB", "/direct", "note");
    std::printf("%-7s %4s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "", "", "", "median", "p90", "median", "p90",
                "median", "p90", "median", "cpu");
    for (const Road& r : roads)
      for (bool up : {true, false}) {
        const auto& v = up ? r.up : r.down;
        const auto& rv = relay ? (up ? relay->up : relay->down) : v;
        const auto& dv = direct ? (up ? direct->up : direct->down) : v;
        const auto& sv = ssh ? (up ? ssh->up : ssh->down) : v;
        const auto& cv = up ? r.cpu_up : r.cpu_down;
        const auto& dcv = direct ? (up ? direct->cpu_up : direct->cpu_down) : cv;
        const bool self_relay = &r == relay, self_direct = &r == direct, self_ssh = &r == ssh;
        const Road* vs_direct = self_direct || self_ssh ? nullptr : direct;
        std::printf("%-7s %4s %9.2f %9.2f %9s %9s %9s %9s %9s %9s %9.2f %9s  %s\n", r.name.c_str(), up ? "up" : "down",
                    med(v), p90(v), cell(self_relay || self_ssh ? nullptr : relay, med(v), med(rv)).c_str(),
                    cell(self_relay || self_ssh ? nullptr : relay, p90(v), p90(rv)).c_str(),
                    cell(vs_direct, med(v), med(dv)).c_str(), cell(vs_direct, p90(v), p90(dv)).c_str(),
                    cell(self_ssh ? nullptr : ssh, med(v), med(sv)).c_str(),
                    cell(self_ssh ? nullptr : ssh, p90(v), p90(sv)).c_str(), self_ssh ? 0.0 : med(cv),
                    cell(vs_direct, med(cv), med(dcv)).c_str(), up ? r.note.c_str() : "");
      }
    std::printf("cpu s/GiB: user and system time of this whole process (Admin and Agent sides) per GiB moved; the ssh "
                "road's runs in other processes\n");
  }
  std::printf("load average (1 min): %.2f before, %.2f after; %u cores\n", load_before, load(),
              std::thread::hardware_concurrency());
  if (upgrade) {
    const auto ready = bench::Summarize(upgrade->ready_ms), first = bench::Summarize(upgrade->first_ms);
    std::printf("upgrade, first request to \"direct-ready\" (%zu new entries): median %.2f ms, p90 %.2f ms; "
                "the first request itself (relay parent and its first stream): median %.2f ms, p90 %.2f ms\n",
                ready.n, ready.median, ready.p90, first.median, first.p90);
  }

  for (const Road& r : roads) {
    nlohmann::ordered_json j = {{"name", "path/" + r.name}, {"mib", opt.mib},
                                {"relay", testpeers::RelayKindName(opt.relay)}, {"up", rates(r.up)},
                                {"down", rates(r.down)}};
    auto ratios = [&](const Road* base) -> nlohmann::ordered_json {
      if (!base || base == &r) return nullptr;
      return {{"up_median", bench::Round3(ratio(med(r.up), med(base->up)))},
              {"up_p90", bench::Round3(ratio(p90(r.up), p90(base->up)))},
              {"down_median", bench::Round3(ratio(med(r.down), med(base->down)))},
              {"down_p90", bench::Round3(ratio(p90(r.down), p90(base->down)))}};
    };
    if (r.name != "ssh") {
      j["cpu_s_per_gib"] = {{"up_median", bench::Round3(med(r.cpu_up))},
                            {"down_median", bench::Round3(med(r.cpu_down))}};
      j["ratio_to_relay"] = ratios(relay);
      j["ratio_to_direct"] = ratios(direct);
      j["ratio_to_ssh"] = ratios(ssh);
      if (direct && direct != &r)
        j["cpu_ratio_to_direct"] = {{"up_median", bench::Round3(ratio(med(r.cpu_up), med(direct->cpu_up)))},
                                    {"down_median", bench::Round3(ratio(med(r.cpu_down), med(direct->cpu_down)))}};
    }
    if (!r.note.empty()) j["note"] = r.note;
    if (r.name == "quic" && quic_stats) j["quic"] = *quic_stats;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  if (upgrade) {
    auto ms = [](const std::vector<double>& v) {
      const auto s = bench::Summarize(v);
      return nlohmann::ordered_json{{"n", s.n},
                                    {"median_ms", bench::Round3(s.median)},
                                    {"p90_ms", bench::Round3(s.p90)},
                                    {"min_ms", bench::Round3(s.min)},
                                    {"max_ms", bench::Round3(s.max)}};
    };
    nlohmann::ordered_json j = {{"name", "path/upgrade"},
                                {"to_direct_ready", ms(upgrade->ready_ms)},
                                {"first_request", ms(upgrade->first_ms)}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.RunsAndWarmup(opt.runs, opt.warmup, 0) || flags.Sshd(opt.ssh.dir, opt.ssh.port)) continue;
    if (flags.Is("--upgrades")) opt.upgrades = flags.Number(0);
    else if (flags.Is("--mib")) opt.mib = flags.Size(1);
    else if (flags.Is("--roads")) opt.roads = bench::List(flags.Value(), {"relay", "direct", "quic", "ssh"});
    else if (flags.Is("--relay")) opt.relay = flags.Relay();
    else flags.Unknown();
  }
  opt.ssh.RequireBoth();
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The pairing and the Agent come from the pool tests' helpers, which
  // report a failed setup as a test failure: here it ends the run.
  GTEST_FLAG_SET(throw_on_failure, true);
  try {
    const Options opt = parse(argc, argv);
    const double load_before = load();
    admincore::Pairing pairing;
    auto relay = must(testpeers::RelayProcess::Start({.kind = opt.relay}), "start relay");
    const std::string route = "path-bench";
    admincore::Config base = pairing.ConfigFor(*relay, route);
    testagent::Config agent_config = pairing.AgentConfig();
    agent_config.serve_stream = serveBulk;
    auto listener = must(testagent::DirectListener::Start(agent_config), "direct listener");
    admincore::AgentLoop agent(*relay, route, listener->RelayConfig());
    admincore::Config relay_only = base;
    relay_only.TransportMode = "relay-only";
    const admincore::Client relay_client = must(admincore::New(relay_only), "relay client");
    const admincore::Client direct_client = must(admincore::New(base), "direct client");
    const uint64_t bytes = static_cast<uint64_t>(opt.mib) << 20;

    admincore::SessionPool pool;
    std::vector<Road> roads;
    std::unique_ptr<testagent::QuicAgent> quic_agent;
    std::unique_ptr<QuicParent> quic;
    std::unique_ptr<SSHMaster> ssh;
    for (const std::string& name : opt.roads) {
      if (name == "relay") {
        roads.push_back({name, pooled(pool, relay_client, name, "relay-wss"), {}, {}, "", {}, {}});
      } else if (name == "direct") {
        // The first request starts the probe; the relay parent drains on
        // that stream and closes with it.
        auto first = must(pool.open(base::Background(), direct_client, kStream), "direct: first request");
        const auto entry = pool.lookup(must(pool.keyOf(direct_client), "pool key"));
        if (!entry) Fail("direct: the first request left no pool entry");
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
          {
            std::lock_guard lk(entry->mu);
            if (entry->path.State() == admincore::kPathStateDirect) break;
            if (!entry->path.Probing() || entry->path.Fatal())
              Fail("direct: no direct parent: " +
                   (entry->path.Fatal() ? entry->path.Fatal()->Text() : entry->path.Reason()));
          }
          if (std::chrono::steady_clock::now() > until) Fail("direct: no direct parent within 30 s");
          std::this_thread::sleep_for(1ms);
        }
        (void)first.Close();
        roads.push_back({name, pooled(pool, direct_client, name, "direct-tcp"), {}, {}, "", {}, {}});
      } else if (name == "quic") {
        quic_agent = must(testagent::QuicAgent::Start(agent_config, kScope, 3), "QUIC Agent");
        quic = std::make_unique<QuicParent>(direct_client, pairing.agent().bundle, *quic_agent);
        roads.push_back({name, [&quic](bool up, uint64_t n) { quic->Run(up, n); }, {}, {},
                         "the parent without the pool (it adopts no QUIC parent yet)", {}, {}});
      } else if (name == "ssh") {
        if (!opt.ssh.Present()) {
          std::printf("ssh road skipped: no loopback sshd given (--sshd, --sshd-port)\n");
          continue;
        }
        ssh = std::make_unique<SSHMaster>(opt.ssh.Options(), opt.ssh.Target(), pairing.Join("ssh-cm"));
        roads.push_back({name, [&ssh](bool up, uint64_t n) { ssh->Run(up, n); }, {}, {}, "over a ControlMaster", {}, {}});
      }
    }

    std::optional<icequic::Stats> quic_before;
    double quic_cpu = 0;
    for (int i = 0; i < opt.warmup + opt.runs; i++) {
      const bool measured = i >= opt.warmup;
      if (measured && quic && !quic_before) quic_before = quic->Statistics();
      for (size_t k = 0; k < roads.size(); k++) {
        Road& r = roads[(k + static_cast<size_t>(i)) % roads.size()];
        for (bool up : {true, false}) {
          const double cpu_start = bench::ProcessCpuSeconds();
          const auto start = std::chrono::steady_clock::now();
          r.run(up, bytes);
          const double s = seconds(std::chrono::steady_clock::now() - start);
          const double cpu = bench::ProcessCpuSeconds() - cpu_start;
          if (!measured) continue;
          (up ? r.up : r.down).push_back(static_cast<double>(opt.mib) / s);
          (up ? r.cpu_up : r.cpu_down).push_back(cpu * 1024.0 / static_cast<double>(opt.mib));
          if (r.name == "quic") quic_cpu += cpu;
        }
      }
    }
    std::optional<nlohmann::ordered_json> quic_stats;
    if (quic && quic_before) quic_stats = bench::QuicStatsJson(*quic_before, quic->Statistics(), quic_cpu);
    quic.reset();

    std::optional<Upgrade> upgrade;
    if (opt.upgrades > 0) upgrade = measureUpgrades(direct_client, opt.upgrades);
    report(roads, upgrade, opt, load_before, quic_stats);
    pool.Close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "path_bench: %s\n", e.what());
    return 1;
  }
}
