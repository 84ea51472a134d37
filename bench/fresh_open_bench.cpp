// Fresh authenticated openings through the local test relay: the whole
// Open of the admin client (state and secrets loaded, relay dialled, TLS
// handshake, hello and dual-identity proofs) against the in-process test
// Agent, which has already joined the relay's route when the clock starts.
//
//   fresh_open_bench [--openings N] [--warmup N] [--stream TYPE] [--json]
//
// Prints the median and the spread (minimum, 10th and 90th percentile,
// maximum, median absolute deviation) of the whole opening and of each
// stage the connection trace reports, in milliseconds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/helpers.h"
#include "internal/admincore/client.h"
#include "internal/admincore/trace.h"
#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/node/node.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/relay/relay_process.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::Millis;

// Prints the failed step to stderr and ends the process with status 1, so a failed run prints no
// summary lines at all.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fresh_open_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a base::Result by moving its value out, or dies with the step name followed by the
// error's text.
template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are used when a flag is absent. atoi reads a non-numeric word as 0, so "--openings x"
  // becomes 1 and "--warmup x" becomes 0.
  int openings = 200, warmup = 5;
  std::string stream = "diagnostic";
  bool json = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Advances i past the value, so the outer loop does not read the value as a flag. A flag in
    // last position dies instead.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--openings") openings = std::max(1, std::atoi(value().c_str()));
    else if (a == "--warmup") warmup = std::max(0, std::atoi(value().c_str()));
    else if (a == "--stream") stream = value();
    else if (a == "--json") json = true;
    else die("unknown argument " + a);
  }

  // The temporary directory holds the keys, the state file and the relay token for the whole run.
  base::TestTempDir dir;
  auto keys = std::make_shared<keystore::FileStore>(dir.Join("keys"));
  auto local = must(node::Init(dir.Join("state.json"), keys, "bench-admin", "admin", "bench", 0ns, std::nullopt),
                    "init local identity");
  auto agent = must(identity::Generate("bench-agent", "agent", "bench", 0ns, std::nullopt), "generate agent");
  // Records the generated Agent as paired in the local state, with its bundle digest, permissions
  // and minimum profile, before the client is built from that state.
  state::PairingRecord rec;
  rec.Peer = agent.bundle;
  auto digest = must(agent.bundle.Digest(), "digest");
  rec.PeerBundleDigest.assign(digest.begin(), digest.end());
  rec.Status = "paired";
  rec.Permissions.Diagnostic = true;
  rec.Permissions.Shell = true;
  rec.Permissions.FileRoots = {"/srv"};
  rec.Permissions.TCPTargets = {"127.0.0.1:22"};
  rec.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
  rec.PairingID = "00112233445566778899aabbccddeeff";
  rec.UpdatedAtUnix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto s = local.PutPairing(rec); !s) die("pair: " + s.error().Text());

  auto relay = must(testpeers::RelayProcess::Start(), "start relay");
  {
    // The temporary stream is closed at the end of this statement, so the token is on disk before
    // chmod restricts it to the owner and before the client reads TokenFile.
    std::ofstream(dir.Join("token")) << relay->Token() << "\n";
    ::chmod(dir.Join("token").c_str(), 0600);
  }
  admincore::Config config;
  config.StatePath = dir.Join("state.json");
  config.KeyDir = dir.Join("keys");
  config.KeyStore = "file";
  config.RelayURL = relay->URL();
  config.Route = "bench-route";
  config.TokenFile = dir.Join("token");
  config.RelayCA = relay->CAFile();
  auto client = must(admincore::New(config), "new client");

  // The Agent's outer TLS trusts the relay's CA, read whole into a string.
  std::ifstream ca_in(relay->CAFile());
  const std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  const auto agent_tls = must(transport::wss::NewTLSConfig(ca, ""), "agent outer TLS");
  const testagent::Config agent_config{agent, local.Data.Local, {}};
  const auto server = must(testagent::ServerContext(agent_config), "agent TLS server");

  std::vector<double> totals;
  std::map<std::string, std::vector<double>> stages;
  std::vector<std::string> stage_order;
  // Warmup openings follow the same path as measured ones; they are dropped only after both sides
  // have finished.
  for (int i = 0; i < warmup + openings; i++) {
    // The Agent joins first and waits at the relay.
    const size_t joined = bench::RelayJoins(*relay, "agent");
    // The Agent dials and serves one session on its own thread, returning an empty string on
    // success or the error text. The loop that follows polls until the relay logs one more agent
    // upgrade than before, so Open never reaches the route ahead of the Agent.
    auto served = std::async(std::launch::async, [&] {
      transport::wss::DialConfig c;
      c.RelayURL = relay->URL();
      c.Route = config.Route;
      c.Role = "agent";
      c.Token = relay->Token();
      c.TLS = agent_tls;
      auto carrier = transport::wss::Dial(base::Background(), c);
      if (!carrier) return std::string("agent dial: ") + carrier.error().Text();
      return testagent::ServeSession(base::Background(), agent_config, server.get(), *carrier).error;
    });
    while (bench::RelayJoins(*relay, "agent") == joined) std::this_thread::sleep_for(1ms);

    std::map<std::string, double> trace;
    // Each stage's duration goes into this opening's map; a stage reported twice keeps its last
    // value. stage_order records first-seen order across all openings, warmup included, so output
    // follows report order rather than alphabetical order.
    base::Context ctx = admincore::WithConnectionTrace(
        base::Background(), [&](std::string_view stage, std::chrono::nanoseconds d) {
          trace[std::string(stage)] = Millis(d).count();
          if (std::find(stage_order.begin(), stage_order.end(), stage) == stage_order.end())
            stage_order.emplace_back(stage);
        });
    // Only client.Open is timed; Close and the wait for the Agent fall outside the measured
    // interval.
    const auto start = std::chrono::steady_clock::now();
    auto s = client.Open(ctx, stream);
    const double total = Millis(std::chrono::steady_clock::now() - start).count();
    if (!s) die("open: " + s.error().Text());
    (void)s->Close();
    // get() blocks until the Agent's ServeSession returns, so no Agent from this iteration is
    // still running when the next one joins.
    if (auto err = served.get(); !err.empty()) die("agent: " + err);
    if (i < warmup) continue;
    totals.push_back(total);
    // A stage missing from some openings gets fewer samples, which shows in its n.
    for (const auto& [stage, ms] : trace) stages[stage].push_back(ms);
  }

  auto line = [&](const std::string& name, const std::vector<double>& v) {
    // Percentiles interpolate between ranks. With 200 samples, p10 sits at position 0.1 × 199 =
    // 19.9, which is 90% of the way from sorted[19] to sorted[20].
    const bench::Summary s = bench::Summarize(v);
    if (json) {
      std::printf(
          "{\"name\":\"%s\",\"n\":%zu,\"median_ms\":%.3f,\"min_ms\":%.3f,\"p10_ms\":%.3f,\"p90_ms\":%.3f,"
          "\"max_ms\":%.3f,\"mad_ms\":%.3f}\n",
          name.c_str(), v.size(), s.median, s.min, s.p10, s.p90, s.max, s.mad);
    } else {
      std::printf("%-28s n=%zu median=%.3fms min=%.3fms p10=%.3fms p90=%.3fms max=%.3fms mad=%.3fms\n", name.c_str(),
                  v.size(), s.median, s.min, s.p10, s.p90, s.max, s.mad);
    }
  };
  line("fresh-open/" + stream, totals);
  // A stage seen only during warmup has an empty vector here, and it prints n=0 with all values 0.
  for (const auto& stage : stage_order) line("stage/" + stage, stages[stage]);
  return 0;
}
