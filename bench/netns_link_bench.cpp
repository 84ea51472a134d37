// The Agent's link in the network namespace topologies: what the delay
// forwarder and the loss classifier really do to a 64-byte UDP exchange,
// so that the peer-to-peer benchmarks can state the conditions they ran
// under. Root only.
//
//   netns_link_bench [--rounds N] [--json]
//
// Output: a table, then one JSON line per case (--json: the JSON lines only).
//
// Cases: the plain veth link; the TUN link joined by brantel-test-delay with
// one-way delays of 0, 10 and 25 ms; the 10 ms link with 1 % loss each way.
// For each, --rounds (default 200) request/answer exchanges one at a time
// from the Admin's namespace to an echo in the Agent's (an exchange with no
// answer within 1 s counts as lost). Reported: the median and p90 round
// trip, the ratio of the median to the configured round trip (twice the
// delay), what the forwarder adds to it (median - configured - veth median),
// and the share of exchanges lost (expected near 1 - 0.99^2 = 2 % with 1 %
// each way). There is no OpenSSH side: nothing of the product runs here.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/helpers.h"
#include "tests/netns/netns.h"
#include "tests/netns/udp.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::Millis;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "netns_link_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Case {
  const char* name;
  std::optional<std::chrono::milliseconds> delay;
  double loss;
};

struct Row {
  const Case* c;
  bench::Summary rtt;
  size_t lost = 0, rounds = 0;
};

Row measure(const Case& c, int rounds) {
  netns::TopologyOptions o{.kind = netns::Kind::Link, .delay = c.delay, .lossPercent = c.loss};
  auto topo = netns::Topology::Up(o);
  if (!topo) die(topo.error().Text());
  auto echo = netns::UdpEcho::Start((*topo)->Namespace("agent"), {netns::addr::kLinkAgent4, 7000});
  if (!echo) die(echo.error().Text());
  auto client = netns::UdpSocket::BindIn((*topo)->Namespace("admin"), {netns::addr::kLinkAdmin4, 0});
  if (!client) die(client.error().Text());
  const netns::Endpoint to{netns::addr::kLinkAgent4, 7000};

  Row row{&c, {}, 0, static_cast<size_t>(rounds)};
  std::vector<double> samples;
  netns::Bytes request(64);
  for (int i = 0; i < rounds + 5; ++i) {
    request[0] = static_cast<uint8_t>(i);
    auto start = std::chrono::steady_clock::now();
    if (auto sent = (*client)->SendTo(to, request); !sent) die(sent.error().Text());
    std::optional<netns::UdpSocket::Datagram> answer;
    // A late answer to an earlier, lost-looking exchange is skipped.
    while ((answer = (*client)->Receive(1s)) && (answer->data.empty() || answer->data[0] != request[0])) {
    }
    if (i < 5) continue;  // warm-up
    if (!answer) {
      ++row.lost;
      continue;
    }
    samples.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  row.rtt = bench::Summarize(samples);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--json") json = true;
    else die("usage: netns_link_bench [--rounds N] [--json]");
  }
  if (auto why = netns::Unavailable()) {
    std::printf("netns_link_bench skipped: %s\n", why->c_str());
    return 0;
  }
  static const Case cases[] = {
      {"veth", std::nullopt, 0},   {"tun-0ms", 0ms, 0},  {"tun-10ms", 10ms, 0},
      {"tun-25ms", 25ms, 0},       {"tun-10ms-loss-1pct", 10ms, 1},
  };
  std::vector<Row> rows;
  for (const Case& c : cases) rows.push_back(measure(c, rounds));
  const double veth = rows.front().rtt.median;
  for (const Row& r : rows) {
    double configured = r.c->delay ? 2.0 * static_cast<double>(r.c->delay->count()) : 0.0;
    double added = r.rtt.median - configured - veth;
    double lostShare = static_cast<double>(r.lost) / static_cast<double>(r.rounds);
    if (!json) {
      std::printf("%-20s rtt median %8.3f ms  p90 %8.3f ms  configured %5.1f ms  ratio %s  forwarder adds %7.3f ms"
                  "  lost %5.2f %%\n",
                  r.c->name, r.rtt.median, r.rtt.p90, configured,
                  configured > 0 ? (std::to_string(r.rtt.median / configured).substr(0, 5)).c_str() : "  -  ",
                  r.c->delay ? added : 0.0, lostShare * 100);
    }
  }
  for (const Row& r : rows) {
    double configured = r.c->delay ? 2.0 * static_cast<double>(r.c->delay->count()) : 0.0;
    std::printf("{\"name\":\"netns-link/%s\",\"rounds\":%zu,\"median_ms\":%.3f,\"p90_ms\":%.3f,"
                "\"configured_rtt_ms\":%.1f,\"ratio\":%.4f,\"lost\":%zu}\n",
                r.c->name, r.rounds, r.rtt.median, r.rtt.p90, configured,
                configured > 0 ? r.rtt.median / configured : 0.0, r.lost);
  }
  return 0;
}
