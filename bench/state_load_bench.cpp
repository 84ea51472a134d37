// A process's first load of the state file against the number of paired
// devices.
//
//   state_load_bench [--runs N] [--devices 1,64] [--save DIR]
//   state_load_bench --child PATH [--whole]
//
// For each count a state with that many paired Agents is saved in a
// private directory; then, interleaved run by run (--runs, default 30),
// a fresh process of this program loads each state once, as a command
// process does when it starts: nothing is checked or kept from before.
// The child times its steps apart: reading the file, decoding its JSON,
// and validating the records (every bundle's certificate parsed and its
// self-signature verified, the digests, the permissions). Reported: the
// median and p90 of the whole load and the median of each step, the
// process's CPU time, the ratio of each count's median to the first
// count's, and the microseconds each further device adds.
//
// Output: a table, then one JSON line per count.
//
// --save DIR writes the states as DIR/state-N.json and stops, for a
// profiler to run the child on them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/helpers.h"
#include "internal/base/privatefile.h"
#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/state/state.h"
#include "internal/state/state_internal.h"

namespace {

using namespace brantel;
using bench::Millis;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "state_load_bench: %s\n", what.c_str());
  std::exit(1);
}

identity::Bundle makeBundle(const std::string& subject, const char* role) {
  auto g = identity::Generate(subject, role, "bench-ns", std::chrono::hours(24 * 365), std::nullopt);
  if (!g) die("generate: " + g.error().Text());
  return g->bundle;
}

// A pairing as the pairing flow leaves it, with a typical permission set.
state::PairingRecord pairingOf(const identity::Bundle& peer, int i) {
  state::PairingRecord r;
  r.Peer = peer;
  auto d = peer.Digest();
  if (!d) die("digest: " + d.error().Text());
  r.PeerBundleDigest.assign(d->begin(), d->end());
  r.Status = std::string(state::kStatusPaired);
  r.Permissions.Diagnostic = true;
  r.Permissions.Shell = true;
  r.Permissions.FileRoots = {"/home/bench", "/srv"};
  r.Permissions.TCPTargets = {"127.0.0.1:22"};
  r.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  r.PairingID = id;
  r.UpdatedAtUnix = 1700000000 + i;
  return r;
}

double cpuMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The child, in a process of its own so that nothing is checked or kept
// from before: with `whole`, one Store::Load as a command makes it (time
// and CPU); otherwise the steps of a load apart (read, decode, validate on
// the calling thread alone).
int child(const std::string& path, bool whole) {
  const double cpu0 = cpuMillis();
  const auto t0 = Clock::now();
  if (whole) {
    auto data = state::Store{path}.Load();
    const auto t1 = Clock::now();
    if (!data) die("load: " + data.error().Text());
    std::printf("%.4f %.4f\n", Millis(t1 - t0).count(), cpuMillis() - cpu0);
    return 0;
  }
  auto text = base::ReadPrivateFile(path, base::PrivateFileOptions{.max_size = state::kMaxStateSize,
                                                                   .min_size = 0,
                                                                   .follow_symlinks = true,
                                                                   .forbidden_mode_bits = 0,
                                                                   .check_owner = false});
  const auto t1 = Clock::now();
  if (!text) die("read: " + text.error().Text());
  auto data = state::internal::decode(*text);
  const auto t2 = Clock::now();
  if (!data) die("decode: " + data.error().Text());
  if (auto ok = state::internal::validate(*data); !ok) die("validate: " + ok.error().Text());
  const auto t3 = Clock::now();
  std::printf("%.4f %.4f %.4f\n", Millis(t1 - t0).count(), Millis(t2 - t1).count(), Millis(t3 - t2).count());
  return 0;
}

std::vector<double> runChild(const char* self, const std::string& path, bool whole) {
  std::string cmd = std::string(self) + " --child " + path + (whole ? " --whole" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("popen");
  std::vector<double> out;
  for (double v; std::fscanf(p, "%lf", &v) == 1;) out.push_back(v);
  if (::pclose(p) != 0 || out.empty()) die("child failed: " + cmd);
  return out;
}

struct Row {
  int devices = 0;
  size_t bytes = 0;
  std::vector<double> load, cpu, read, decode, validate;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return child(argv[2], argc >= 4);
  int runs = 30;
  std::vector<int> counts{1, 64};
  std::string save;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--devices" && i + 1 < argc) {
      counts.clear();
      std::stringstream in(argv[++i]);
      for (std::string w; std::getline(in, w, ',');) counts.push_back(std::stoi(w));
    } else if (a == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else {
      die("usage: state_load_bench [--runs N] [--devices 1,64] [--save DIR]");
    }
  }
  if (counts.empty() || runs <= 0) die("nothing to measure");

  base::TestTempDir dir;
  const identity::Bundle local = makeBundle("bench-admin", "admin");
  int most = 0;
  for (int n : counts) most = std::max(most, n);
  std::vector<identity::Bundle> agents;
  for (int i = 0; i < most; i++) agents.push_back(makeBundle("bench-device-" + std::to_string(i), "agent"));

  std::vector<Row> rows;
  std::vector<std::string> paths;
  for (int n : counts) {
    state::Data d;
    d.SchemaVersion = state::kSchemaVersion;
    d.Local = local;
    d.SecretRef = "identity-" + local.KeysetID;
    for (int i = 0; i < n; i++) d.Pairings[agents[i].Role + ":" + agents[i].SubjectID + ":" + agents[i].DeviceInstanceID] =
        pairingOf(agents[i], i);
    const std::string path = (save.empty() ? dir.path() : save) + "/state-" + std::to_string(n) + ".json";
    if (auto ok = state::Store{path}.Save(d); !ok) die("save: " + ok.error().Text());
    auto text = state::internal::encode(d);
    rows.push_back(Row{n, text ? text->size() : 0, {}, {}, {}, {}, {}});
    paths.push_back(path);
  }
  if (!save.empty()) return 0;

  for (int r = 0; r < runs; r++)
    for (size_t k = 0; k < rows.size(); k++) {
      auto whole = runChild(argv[0], paths[k], true);
      auto steps = runChild(argv[0], paths[k], false);
      if (whole.size() != 2 || steps.size() != 3) die("child output");
      rows[k].load.push_back(whole[0]);
      rows[k].cpu.push_back(whole[1]);
      rows[k].read.push_back(steps[0]);
      rows[k].decode.push_back(steps[1]);
      rows[k].validate.push_back(steps[2]);
    }

  const auto base = bench::Summarize(rows.front().load);
  for (const Row& row : rows) {
    const auto load = bench::Summarize(row.load);
    const double ratio = base.median > 0 ? load.median / base.median : 0;
    const double per_device =
        row.devices == rows.front().devices ? 0 : (load.median - base.median) * 1000.0 / (row.devices - rows.front().devices);
    std::printf("first state load, %3d device(s), %7zu bytes: median %7.3f ms  p90 %7.3f ms  CPU %7.3f ms  "
                "(read %.3f, decode %.3f, validate %.3f)  x%.2f  %.1f us per further device\n",
                row.devices, row.bytes, load.median, load.p90, bench::Summarize(row.cpu).median,
                bench::Summarize(row.read).median, bench::Summarize(row.decode).median,
                bench::Summarize(row.validate).median, ratio, per_device);
  }
  for (const Row& row : rows) {
    const auto load = bench::Summarize(row.load);
    std::printf("{\"name\":\"state-load/%d\",\"devices\":%d,\"bytes\":%zu,\"runs\":%zu,\"median_ms\":%.3f,"
                "\"p90_ms\":%.3f,\"cpu_median_ms\":%.3f,\"read_ms\":%.3f,\"decode_ms\":%.3f,\"validate_ms\":%.3f}\n",
                row.devices, row.devices, row.bytes, load.n, load.median, load.p90, bench::Summarize(row.cpu).median,
                bench::Summarize(row.read).median, bench::Summarize(row.decode).median,
                bench::Summarize(row.validate).median);
  }
  return 0;
}
