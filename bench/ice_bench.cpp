// The peer-to-peer road across network namespaces, against the relay road
// and OpenSSH over the same link, side by side in one run. Root only (it
// says it skipped otherwise).
//
//   ice_bench [--delays 0,10,25] [--losses 0,1] [--relay-twice 10,25]
//             [--runs N] [--mib N] [--lossy-mib N] [--exchanges N]
//             [--upgrades N] [--no-nat] [--sshd DIR --sshd-port PORT]
//
// Per condition (one-way delay on the Agent's link, and loss on it in
// both directions) a fresh one-link site of tests/netns/site.h: the Admin
// in one namespace, the Agent in another, joined by a veth pair (0 ms) or
// by the delay forwarder's TUN link; the Node test relay at the Admin's
// link address, so that the relay road crosses the link once, as the
// others do. Per one-way delay of --relay-twice (none by default) one more
// condition without loss moves the relay into a namespace of its own,
// behind its own delayed link to the Admin of half that delay: its traffic
// crosses that link twice and the Agent's once, so the relay's round trip
// is twice the direct one (rows "DELAYms/0%/r2", "relay_rtt_x": 2; no
// upgrades there). Everything of brantel runs in this process, each side on
// threads born inside its namespace:
//   - the site's in-process Agent, one per path version (2 and 3) on its
//     own route, announces multiplexing and that version and answers
//     "path-selection" as the ICE peer on its namespace's addresses;
//   - one more Agent on the route "direct" that offers a direct TCP
//     listener on the link's private address and no ICE;
//   - the Admin's session pool: a "relay-only" entry (the relay parent), a
//     default entry whose probe upgrades to ICE/QUIC (the QUIC parent) and
//     one on the route "direct" whose probe adopts direct TCP;
//   - with --sshd (the loopback sshd of bench/loopback_sshd.sh), the same
//     sshd configuration started inside the Agent's namespace on its link
//     address, and ssh from the Admin's namespace over one ControlMaster.
//
// Measured per condition:
//   bulk      --mib MiB (default 64; --lossy-mib, default 32, where loss
//             is on) up then down on one pooled stream per run, relay,
//             direct TCP and QUIC parent, and through ssh (`wc -c` /
//             `head -c`); --runs (default 1) interleaved runs; MiB/s, the
//             ratios QUIC/relay, QUIC/direct and each to ssh (above 1 is
//             faster), the CPU seconds of this process (both sides) per GiB
//             per road, and the QUIC connection's own account of its runs
//             (datagrams, losses, bytes in flight, windows, what held the
//             sender).
//   exchange  --exchanges (default 50) round trips of 64 bytes on one open
//             stream per road (a remote `cat` for ssh); median and p90 ms
//             and the ratios to ssh (below 1 is faster).
//   upgrade   --upgrades (default 3) new pool entries per path version (2
//             and 3) with and without a hint (the endpoint hint file that
//             the opening before wrote, or none): from the first request to "direct-ready", the first request alone,
//             and the probe's parts from the stage trace: the signalling
//             (the "path-selection" session, the offer exchange and the
//             readiness), gathering, checks, the QUIC handshake and the
//             authentication on QUIC. Port prediction is on for both; an
//             opening without a hint starts with no endpoint hint file. On
//             one link there are only host candidates, so a hint changes
//             nothing there; so the upgrade is also measured (--no-nat
//             skips it) between two NAT sites with coturn as STUN server and
//             the Agent's mapping symmetric, where only predicted ports get
//             through and the hint names the one that worked before.
//
// Output: tables, then one JSON line per condition and road, and per
// condition, version and hint for the upgrade.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/bulk.h"
#include "bench/fixture.h"
#include "bench/helpers.h"
#include "bench/quic_stats.h"
#include "bench/upgrade.h"
#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/pool/pool.h"
#include "internal/admincore/session_testing.h"
#include "internal/session/diagnostic/diagnostic.h"
#include "internal/session/session.h"
#include "tests/netns/netns.h"
#include "tests/netns/site.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::Fail;
using bench::must;
using bench::Words;

constexpr std::string_view kStream = session::kStreamTCPForward;

struct Options {
  std::vector<int> delays{0, 10, 25};
  std::vector<int> losses{0, 1};
  std::vector<int> relay_twice{};
  int runs = 1, exchanges = 50, upgrades = 3;
  size_t mib = 64, lossy_mib = 32;
  bool nat = true;
  bench::LoopbackSSH ssh;
};

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

// The stage trace this process writes (BRANTEL_STAGE_TRACE, set in main).
struct Stage {
  std::string name;
  int64_t start_ns = 0, end_ns = 0;
};
std::string g_trace;

std::vector<Stage> stagesBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  auto ns = [](auto t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); };
  std::vector<Stage> out;
  std::ifstream in(g_trace);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("pid", 0L) != static_cast<long>(::getpid())) continue;
    Stage s{j.value("stage", ""), j.value("start_ns", int64_t{0}), j.value("end_ns", int64_t{0})};
    if (s.start_ns >= ns(from) && s.end_ns <= ns(to)) out.push_back(s);
  }
  return out;
}

// The probe's parts, by the stages that make them up.
const std::vector<std::pair<std::string, std::vector<std::string>>>& parts() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> p = {
      {"signalling", {"ice-signalling-session", "ice-offer-exchange", "ice-readiness"}},
      {"gathering", {"ice-sockets", "ice-gathering"}},
      {"checks", {"ice-checks"}},
      {"quic_handshake", {"quic-handshake"}},
      {"authentication", {"quic-authentication"}},
  };
  return p;
}

struct RoadResult {
  std::vector<double> up, down, exchange_ms;
  std::vector<double> cpu_up, cpu_down;  // CPU seconds of this process per GiB moved
};

struct UpgradeResult {
  int version = 0;
  bool hint = false;
  std::vector<double> ready_ms, first_ms;
  std::map<std::string, std::vector<double>> part_ms;
  int unreachable = 0;  // openings that stayed on the relay
};

struct Condition {
  int delay = 0, loss = 0;
  size_t mib = 0;
  int relay_rtt_x = 1;  // the relay's round trip over the direct one
  std::map<std::string, RoadResult> roads;  // relay, direct, quic, ssh
  std::optional<nlohmann::ordered_json> quic_stats;  // the QUIC parent's account of its bulk runs
  std::vector<UpgradeResult> upgrades;
  std::string site;  // "link", or "nat-symmetric" (upgrades only)
};

std::string sshdConfig(const bench::LoopbackSSH& ssh, const std::string& listen, const std::string& dir) {
  std::ifstream in(ssh.dir + "/sshd_config");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ListenAddress ", 0) == 0) line = "ListenAddress " + listen;
    if (line.rfind("PidFile ", 0) == 0) line = "PidFile " + dir + "/sshd-netns.pid";
    out << line << "\n";
  }
  const std::string path = dir + "/sshd_config";
  std::ofstream(path) << out.str();
  return path;
}

void timeRoad(RoadResult& r, const std::function<void(bool, uint64_t)>& run, bool up, uint64_t bytes, size_t mib,
              double* cpu_sum = nullptr) {
  const double cpu_start = bench::ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  run(up, bytes);
  const double took = bench::seconds(std::chrono::steady_clock::now() - start);
  const double cpu = bench::ProcessCpuSeconds() - cpu_start;
  (up ? r.up : r.down).push_back(static_cast<double>(mib) / took);
  (up ? r.cpu_up : r.cpu_down).push_back(cpu * 1024.0 / static_cast<double>(mib));
  if (cpu_sum) *cpu_sum += cpu;
}

// The QUIC connection under the pool's direct parent of `client`.
std::shared_ptr<transport::icequic::Conn> quicParentOf(admincore::SessionPool& pool, const admincore::Client& client) {
  auto entry = pool.lookup(must(pool.keyOf(client), "pool key"));
  if (!entry) return nullptr;
  std::lock_guard lk(entry->mu);
  if (!entry->current) return nullptr;
  return std::dynamic_pointer_cast<transport::icequic::Conn>(entry->current->parent.Secure);
}

// The site's Agent for path version `v` on the route "ice-vN"; every
// stream but "path-selection" is a bulk or exchange request, on any parent.
std::unique_ptr<netns::SiteAgent> startAgent(netns::Site& site, uint16_t v) {
  netns::SiteAgentOptions ao;
  ao.capabilities = {std::string(session::kCapabilityMultiplex),
                     std::string(v == 3 ? session::kCapabilityICEQUICv3 : session::kCapabilityICEQUICv2)};
  ao.serve_stream = bench::serveBulk;
  return must(site.StartAgent("ice-v" + std::to_string(v), ao), "start the Agent");
}

// New pool entries per path version with and without a hint: port
// prediction is on for both, and the endpoint hint file is removed before
// each opening without a hint, or kept from the opening before (one extra
// opening first writes it). An entry that stays on the relay counts as
// unreachable. Runs on a thread inside the admin namespace.
void measureUpgrades(netns::Site& site, Condition& cond, const Options& opt) {
  for (uint16_t v : {2, 3})
    for (bool hint : {false, true}) {
      admincore::Config c = site.AdminConfig("ice-v" + std::to_string(v));
      c.P2PPortPrediction = true;
      const admincore::Client client = must(admincore::New(c), "upgrade client");
      const std::string hints = admincore::iceHintPath(c.StatePath);
      UpgradeResult u{v, hint, {}, {}, {}, 0};
      for (int i = hint ? -1 : 0; i < opt.upgrades; i++) {
        if (!hint) ::unlink(hints.c_str());
        std::optional<bench::UpgradeSample> sample;
        try {
          sample = bench::upgradeOnce(client, kStream, 60s);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ice_bench: v%d upgrade: %s\n", v, e.what());
        }
        if (i < 0) continue;  // the opening that writes the hint
        if (!sample) {
          u.unreachable++;
          continue;
        }
        u.ready_ms.push_back(sample->ready_ms);
        u.first_ms.push_back(sample->first_ms);
        std::map<std::string, double> sum;
        for (const auto& st : stagesBetween(sample->start, sample->ready))
          for (const auto& [part, names] : parts())
            for (const auto& n : names)
              if (st.name == n) sum[part] += static_cast<double>(st.end_ns - st.start_ns) / 1e6;
        for (const auto& [part, names] : parts()) u.part_ms[part].push_back(sum[part]);
      }
      cond.upgrades.push_back(std::move(u));
    }
}

// Two sites behind NAT routers, the Agent's mapping symmetric, coturn as
// STUN server: only port prediction gets through, so the hint counts here.
Condition measureNat(const Options& opt) {
  Condition cond{0, 0, 0, 1, {}, {}, {}, "nat-symmetric"};
  netns::SiteOptions so;
  so.topology.kind = netns::Kind::Nat;
  so.topology.natAgent = netns::NatMode::Symmetric;
  so.stun = true;
  auto site = must(netns::Site::Up(so), "NAT site");
  std::map<int, std::unique_ptr<netns::SiteAgent>> agents;
  for (uint16_t v : {2, 3}) agents[v] = startAgent(*site, v);
  {
    auto in = must(site->EnterAdmin(), "enter the Admin's namespace");
    measureUpgrades(*site, cond, opt);
  }
  agents.clear();
  return cond;
}

// With `relay_twice` the relay sits behind its own link of half the
// delay, so that its round trip is twice the direct one.
Condition measure(int delay, int loss, const Options& opt, bool relay_twice = false) {
  Condition cond{delay, loss, loss > 0 ? opt.lossy_mib : opt.mib, relay_twice ? 2 : 1, {}, {}, {}, "link"};
  netns::SiteOptions so;
  so.topology.kind = netns::Kind::Link;
  so.private_link = true;  // the direct TCP road's listener sits on a private address
  if (delay > 0) so.topology.delay = std::chrono::milliseconds(delay);
  if (relay_twice) so.topology.relayDelay = std::chrono::microseconds(delay * 500);
  so.topology.lossPercent = loss;
  auto site = must(netns::Site::Up(so), "site");
  const std::string admin_ns = site->Namespace("admin"), agent_ns = site->Namespace("agent");
  admincore::Pairing& pairing = site->pairing();

  // One Agent per path version, each on its own route; every stream but
  // "path-selection" is a bulk or exchange request, on any parent.
  std::map<int, std::unique_ptr<netns::SiteAgent>> agents;
  for (uint16_t v : {2, 3}) agents[v] = startAgent(*site, v);
  // The direct TCP road: an Agent on its own route that offers a listener
  // on the link and no ICE.
  netns::SiteAgentOptions direct_options;
  direct_options.direct = true;
  direct_options.serve_stream = bench::serveBulk;
  auto direct_agent = must(site->StartAgent("direct", direct_options), "start the direct Agent");

  std::optional<platform::Process> sshd;
  std::unique_ptr<bench::SSHMaster> ssh;
  if (opt.ssh.Present()) {
    const std::string config = sshdConfig(opt.ssh, netns::addr::kLinkAgent4, pairing.Join(""));
    platform::Command c;
    c.Program = "/usr/sbin/sshd";
    c.Args = {"-D", "-e", "-f", config};
    c.Stdout = platform::Stdio::Null();
    c.Stderr = platform::Stdio::File(pairing.Join("sshd.log"), O_WRONLY | O_CREAT | O_APPEND);
    sshd = must(platform::Process::Start(netns::InNamespace(agent_ns, c)), "start sshd in the Agent's namespace");
    // The master retries until sshd answers.
    std::this_thread::sleep_for(300ms);
    ssh = std::make_unique<bench::SSHMaster>(opt.ssh.Options(), opt.ssh.User() + "@" + netns::addr::kLinkAgent4,
                                             pairing.Join("ssh-cm"),
                                             [admin_ns](platform::Command c) { return netns::InNamespace(admin_ns, c); });
  }

  {
    auto in = must(site->EnterAdmin(), "enter the Admin's namespace");
    admincore::Config relay_only = site->AdminConfig("ice-v2");
    relay_only.TransportMode = "relay-only";
    const admincore::Client relay_client = must(admincore::New(relay_only), "relay client");
    const admincore::Client quic_client = must(admincore::New(site->AdminConfig("ice-v2")), "QUIC client");
    const admincore::Client direct_client = must(admincore::New(site->AdminConfig("direct")), "direct client");

    admincore::SessionPool relay_pool;
    std::unique_ptr<admincore::SessionPool> quic_pool, direct_pool;
    (void)bench::upgradeOnce(quic_client, kStream, 60s, &quic_pool);
    (void)bench::upgradeOnce(direct_client, kStream, 60s, &direct_pool);
    auto pooled = [](admincore::SessionPool& pool, const admincore::Client& client, std::string transport) {
      return [&pool, &client, transport](bool up, uint64_t bytes) {
        auto s = must(pool.open(base::Background(), client, kStream), transport + ": open");
        if (s.Info.Transport != transport) Fail("the stream runs over " + s.Info.Transport + ", not " + transport);
        up ? bench::bulkUp(*s.Secure, bytes, transport) : bench::bulkDown(*s.Secure, bytes, transport);
        (void)s.Close();
      };
    };
    std::vector<std::pair<std::string, std::function<void(bool, uint64_t)>>> roads = {
        {"relay", pooled(relay_pool, relay_client, "relay-wss")},
        {"direct", pooled(*direct_pool, direct_client, "direct-tcp")},
        {"quic", pooled(*quic_pool, quic_client, "direct-quic")},
    };
    if (ssh) roads.push_back({"ssh", [&ssh](bool up, uint64_t n) { ssh->Run(up, n); }});

    const uint64_t bytes = static_cast<uint64_t>(cond.mib) << 20;
    const auto quic_conn = quicParentOf(*quic_pool, quic_client);
    const auto quic_before = quic_conn ? quic_conn->Statistics() : transport::icequic::Stats{};
    double quic_cpu = 0;
    for (int i = 0; i < opt.runs; i++)
      for (size_t k = 0; k < roads.size(); k++) {
        auto& [name, run] = roads[(k + static_cast<size_t>(i)) % roads.size()];
        for (bool up : {true, false})
          timeRoad(cond.roads[name], run, up, bytes, cond.mib, name == "quic" ? &quic_cpu : nullptr);
      }
    if (quic_conn) cond.quic_stats = bench::QuicStatsJson(quic_before, quic_conn->Statistics(), quic_cpu);

    auto exchange = [&](admincore::SessionPool& pool, const admincore::Client& client, const std::string& name) {
      auto s = must(pool.open(base::Background(), client, kStream), name + ": open");
      cond.roads[name].exchange_ms = bench::exchanges(*s.Secure, opt.exchanges, name);
      (void)s.Close();
    };
    exchange(relay_pool, relay_client, "relay");
    exchange(*direct_pool, direct_client, "direct");
    exchange(*quic_pool, quic_client, "quic");
    if (ssh) cond.roads["ssh"].exchange_ms = ssh->Exchanges(opt.exchanges);
    relay_pool.Close();
    direct_pool->Close();
    quic_pool->Close();

    if (opt.upgrades > 0 && !relay_twice) measureUpgrades(*site, cond, opt);
  }
  ssh.reset();
  if (sshd) netns::Stop(*sshd);
  direct_agent.reset();
  agents.clear();
  return cond;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// "25ms/0%", and "25ms/0%/r2" where the relay's round trip is twice the direct one.
std::string label(const Condition& c) {
  std::string l = std::to_string(c.delay) + "ms/" + std::to_string(c.loss) + "%";
  if (c.relay_rtt_x != 1) l += "/r" + std::to_string(c.relay_rtt_x);
  return l;
}
double median(const std::vector<double>& v) { return bench::Summarize(v).median; }

nlohmann::ordered_json summary(const std::vector<double>& v, const std::string& unit) {
  const auto s = bench::Summarize(v);
  return {{"n", s.n},
          {"median_" + unit, bench::Round3(s.median)},
          {"p90_" + unit, bench::Round3(unit == "mib_per_s" ? s.p10 : s.p90)},
          {"min_" + unit, bench::Round3(s.min)},
          {"max_" + unit, bench::Round3(s.max)}};
}

void report(const std::vector<Condition>& conds, const Options& opt) {
  std::printf("bulk: one pooled stream per run (relay parent, direct TCP parent, QUIC parent) and ssh over a "
              "ControlMaster, MiB/s (median of %d run(s)); ratios of rates, above 1 is faster; CPU seconds of this "
              "process (both sides) per GiB\n",
              opt.runs);
  std::printf("%-12s %5s %5s %9s %9s %9s %9s %11s %12s %9s %9s %10s %10s\n", "delay/loss", "MiB", "dir", "relay",
              "direct", "quic", "ssh", "quic/relay", "quic/direct", "quic/ssh", "relay/ssh", "cpu direct", "cpu quic");
  for (const Condition& c : conds)
    for (bool up : {true, false}) {
      if (c.roads.empty()) continue;
      auto get = [&](const std::string& road) {
        auto it = c.roads.find(road);
        return it == c.roads.end() ? 0.0 : median(up ? it->second.up : it->second.down);
      };
      auto cpu = [&](const std::string& road) {
        auto it = c.roads.find(road);
        return it == c.roads.end() ? 0.0 : median(up ? it->second.cpu_up : it->second.cpu_down);
      };
      const double relay = get("relay"), direct = get("direct"), quic = get("quic"), ssh = get("ssh");
      std::printf("%-12s %5zu %5s %9.2f %9.2f %9.2f %9.2f %11.2f %12.2f %9.2f %9.2f %10.2f %10.2f\n",
                  label(c).c_str(), c.mib, up ? "up" : "down", relay, direct, quic, ssh, ratio(quic, relay),
                  ratio(quic, direct), ratio(quic, ssh), ratio(relay, ssh), cpu("direct"), cpu("quic"));
    }
  std::printf("\nexchange: %d round trips of 64 bytes on one open stream, ms (median / p90); ratios of medians, "
              "below 1 is faster\n",
              opt.exchanges);
  std::printf("%-12s %17s %17s %17s %17s %9s %9s\n", "delay/loss", "relay", "direct", "quic", "ssh", "quic/ssh",
              "relay/ssh");
  for (const Condition& c : conds) {
    if (c.roads.empty()) continue;
    auto cell = [&](const std::string& road) {
      auto it = c.roads.find(road);
      char buf[40];
      if (it == c.roads.end() || it->second.exchange_ms.empty()) return std::string("-");
      const auto s = bench::Summarize(it->second.exchange_ms);
      std::snprintf(buf, sizeof buf, "%.3f / %.3f", s.median, s.p90);
      return std::string(buf);
    };
    auto med = [&](const std::string& road) {
      auto it = c.roads.find(road);
      return it == c.roads.end() ? 0.0 : median(it->second.exchange_ms);
    };
    std::printf("%-12s %17s %17s %17s %17s %9.2f %9.2f\n", label(c).c_str(), cell("relay").c_str(),
                cell("direct").c_str(), cell("quic").c_str(), cell("ssh").c_str(), ratio(med("quic"), med("ssh")),
                ratio(med("relay"), med("ssh")));
  }
  std::printf("\nupgrade: first request to \"direct-ready\", ms (median of %d new entries) and the probe's parts\n",
              opt.upgrades);
  std::printf("%-14s %-12s %3s %5s %9s %9s %11s %10s %8s %10s %9s %7s\n", "site", "delay/loss", "v", "hint", "ready",
              "first", "signalling", "gathering", "checks", "handshake", "auth", "failed");
  for (const Condition& c : conds)
    for (const auto& u : c.upgrades) {
      auto part = [&](const std::string& p) { return median(u.part_ms.at(p)); };
      std::printf("%-14s %4dms/%d%%    %3d %5s %9.2f %9.2f %11.2f %10.2f %8.2f %10.2f %9.2f %7d\n", c.site.c_str(),
                  c.delay, c.loss, u.version, u.hint ? "yes" : "no", median(u.ready_ms), median(u.first_ms),
                  part("signalling"), part("gathering"), part("checks"), part("quic_handshake"),
                  part("authentication"), u.unreachable);
    }
  std::printf("load average: see scripts/bench; %u cores\n", std::thread::hardware_concurrency());

  for (const Condition& c : conds) {
    for (const auto& [name, r] : c.roads) {
      nlohmann::ordered_json j = {{"name", "ice/" + name},
                                  {"delay_ms", c.delay},
                                  {"loss_pct", c.loss},
                                  {"relay_rtt_x", c.relay_rtt_x},
                                  {"mib", c.mib},
                                  {"up", summary(r.up, "mib_per_s")},
                                  {"down", summary(r.down, "mib_per_s")},
                                  {"exchange", summary(r.exchange_ms, "ms")}};
      auto other = [&](const std::string& road) -> const RoadResult* {
        auto it = c.roads.find(road);
        return it == c.roads.end() || road == name ? nullptr : &it->second;
      };
      auto ratios = [&](const RoadResult* base) -> nlohmann::ordered_json {
        if (!base) return nullptr;
        return {{"up_median", bench::Round3(ratio(median(r.up), median(base->up)))},
                {"down_median", bench::Round3(ratio(median(r.down), median(base->down)))},
                {"exchange_median", bench::Round3(ratio(median(r.exchange_ms), median(base->exchange_ms)))}};
      };
      if (name != "ssh")
        j["cpu_s_per_gib"] = {{"up_median", bench::Round3(median(r.cpu_up))},
                              {"down_median", bench::Round3(median(r.cpu_down))}};
      if (name == "quic") {
        j["ratio_to_relay"] = ratios(other("relay"));
        j["ratio_to_direct"] = ratios(other("direct"));
        if (const RoadResult* d = other("direct"))
          j["cpu_ratio_to_direct"] = {{"up_median", bench::Round3(ratio(median(r.cpu_up), median(d->cpu_up)))},
                                      {"down_median", bench::Round3(ratio(median(r.cpu_down), median(d->cpu_down)))}};
        if (c.quic_stats) j["quic"] = *c.quic_stats;
      }
      if (name == "direct") j["ratio_to_relay"] = ratios(other("relay"));
      if (name != "ssh") j["ratio_to_ssh"] = ratios(other("ssh"));
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    for (const auto& u : c.upgrades) {
      nlohmann::ordered_json parts_json = nlohmann::ordered_json::object();
      for (const auto& [part, v] : u.part_ms) parts_json[part] = bench::Round3(median(v));
      nlohmann::ordered_json j = {{"name", "ice/upgrade"},
                                  {"site", c.site},
                                  {"delay_ms", c.delay},
                                  {"loss_pct", c.loss},
                                  {"version", u.version},
                                  {"hint", u.hint},
                                  {"to_direct_ready", summary(u.ready_ms, "ms")},
                                  {"first_request", summary(u.first_ms, "ms")},
                                  {"parts_median_ms", parts_json},
                                  {"unreachable", u.unreachable}};
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
  }
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.Sshd(opt.ssh.dir, opt.ssh.port)) continue;
    if (flags.Is("--delays")) opt.delays = numbers(flags.Value());
    else if (flags.Is("--losses")) opt.losses = numbers(flags.Value());
    else if (flags.Is("--relay-twice")) opt.relay_twice = numbers(flags.Value());
    else if (flags.Is("--runs")) opt.runs = flags.Number(1);
    else if (flags.Is("--exchanges")) opt.exchanges = flags.Number(1);
    else if (flags.Is("--upgrades")) opt.upgrades = flags.Number(0);
    else if (flags.Is("--mib")) opt.mib = flags.Size(1);
    else if (flags.Is("--lossy-mib")) opt.lossy_mib = flags.Size(1);
    else if (flags.Is("--no-nat")) opt.nat = false;
    else flags.Unknown();
  }
  opt.ssh.RequireBoth();
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  GTEST_FLAG_SET(throw_on_failure, true);
  try {
    const Options opt = parse(argc, argv);
    if (auto why = netns::Unavailable()) {
      std::printf("ice_bench skipped: %s\n", why->c_str());
      return 0;
    }
    // The probe's stages go to a trace of our own, read back per opening.
    char trace[] = "/tmp/brantel-ice-bench-trace-XXXXXX";
    const int fd = ::mkstemp(trace);
    if (fd < 0) Fail("stage trace file");
    ::close(fd);
    g_trace = trace;
    ::setenv("BRANTEL_STAGE_TRACE", trace, 1);
    std::vector<Condition> conds;
    for (int d : opt.delays)
      for (int l : opt.losses) {
        std::fprintf(stderr, "ice_bench: %d ms one way, %d %% loss\n", d, l);
        conds.push_back(measure(d, l, opt));
      }
    for (int d : opt.relay_twice) {
      if (d <= 0) Fail("--relay-twice needs one-way delays above 0 ms");
      std::fprintf(stderr, "ice_bench: %d ms one way, the relay's round trip twice the direct one\n", d);
      conds.push_back(measure(d, 0, opt, true));
    }
    if (opt.nat && opt.upgrades > 0) {
      std::fprintf(stderr, "ice_bench: two NAT sites, the Agent's mapping symmetric\n");
      conds.push_back(measureNat(opt));
    }
    ::unlink(trace);
    report(conds, opt);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ice_bench: %s\n", e.what());
    return 1;
  }
}
