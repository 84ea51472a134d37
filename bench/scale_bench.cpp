// What the Core broker costs as the number of paired devices and pooled
// parents grows, side by side in one run.
//
//   scale_bench [--runs N] [--warmup N] [--devices N] [--parents 1,16,64] [--idle-seconds S]
//               [--streams N] [-- SSH_WORD ... TARGET]
//
// Two private homes, each with its own Admin identity, test relay and Core
// broker: "one" pairs a single device, "many" pairs --devices devices (64),
// each with a test Agent program of its own behind the relay (relay only,
// multiplexing on, so the broker pools).
//
// Latency: whole `brantel exec DEVICE -- true` processes on the first device
// of each home, pooled (the first run of each opens the parent), interleaved
// run by run: a pooled exec with 1 and with 64 paired devices, and, with the
// ssh words after "--", ssh through a ControlMaster connection running
// "true". Median and p90 of each and the ratio many/one. Measured twice:
// while the "many" broker holds one parent, and again once it holds one
// parent per device. Before each, the single-device home runs execs until
// its audit log is as long as the other's (an append checks the log it
// joins, and opening the parents writes to the many-device log only).
//
// Idle: the "many" broker with 1, 16 and 64 pooled parents (one exec per
// device opens each; "core status" must count them), left alone for
// --idle-seconds (10): its CPU time over that span as cores, its threads
// and resident set. Side by side, an idle ssh ControlMaster process (when
// the ssh words are given) over the same span.
//
// Streams: once 16 parents are open, --streams (8) concurrent
// `brantel exec DEVICE -- sleep 3` on each of those 16 devices (128 brokered
// streams, the broker's connection limit): the broker's peak threads and
// resident set while they run.
//
// Output: a table per part and one JSON line per case.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/fixture.h"
#include "bench/helpers.h"
#include "tests/e2e/run.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::BrantelFixture;
using bench::Device;
using bench::Fail;
using bench::Words;

struct Options {
  int runs = 30, warmup = 2, devices = 64;
  std::vector<int> parents{1, 16, 64};
  int idle_seconds = 10;
  int streams = 8;
  Words ssh;  // ends with the target
};

std::string subjectOf(int i) { return "scale-" + std::to_string(i); }

long pooledParents(const BrantelFixture& fx) {
  e2e::RunResult r = e2e::RunBrantel({"core", "status"}, fx.Env());
  std::smatch m;
  if (r.exitCode != 0 || !std::regex_search(r.out, m, std::regex(": (\\d+) cached"))) return -1;
  return std::stol(m[1].str());
}

// A field of /proc/PID/status in its own unit, or 0.
long statusField(pid_t pid, const std::string& field) {
  std::istringstream in(bench::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

void execOn(const BrantelFixture& fx, const std::string& subject, std::vector<double>* wall,
            std::vector<bench::Sample>* samples) {
  const Words argv = {e2e::BrantelBinary(), "exec", subject, "--", "true"};
  const std::string err = fx.Path("exec.err");
  const bench::Sample s = bench::RunTimed(argv, fx.Env(), err);
  bench::MustSucceed(s, argv, err);
  if (wall) wall->push_back(s.wall_ms);
  if (samples) samples->push_back(s);
}

Words sshWords(const Options& opt, const std::string& control_path, const Words& tail) {
  Words w(opt.ssh.begin(), opt.ssh.end() - 1);
  w.insert(w.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path, "-o", "ControlPersist=600"});
  w.push_back(opt.ssh.back());
  w.insert(w.end(), tail.begin(), tail.end());
  return w;
}

struct Latency {
  std::string name;
  long many_parents = 0;
  size_t audit_lines = 0;  // in each home's log before the runs
  std::vector<double> one, many, ssh;
  // Where the time goes, in the command and its broker, per home.
  std::vector<bench::Stage> one_stages, many_stages;
};

Latency measureLatency(const std::string& name, const BrantelFixture& one, const BrantelFixture& many,
                       const Options& opt, const std::string& control_path) {
  Latency l;
  l.name = name;
  const bool have_ssh = !opt.ssh.empty();
  const Words ssh = have_ssh ? sshWords(opt, control_path, {"true"}) : Words{};
  auto runSSH = [&](std::vector<double>* wall) {
    if (!have_ssh) return;
    const std::string err = one.Path("ssh.err");
    const bench::Sample s = bench::RunTimed(ssh, one.Env(), err);
    bench::MustSucceed(s, ssh, err);
    if (wall) wall->push_back(s.wall_ms);
  };
  const std::string first = subjectOf(0);
  // Each append checks the log it joins, and opening parents and streams
  // writes audit lines in the many-device home only: the single-device home
  // gets as many first, so that what is compared is devices and parents,
  // not log lengths.
  l.audit_lines = many.AuditLines();
  while (one.AuditLines() < l.audit_lines) execOn(one, first, nullptr, nullptr);
  std::vector<bench::Sample> one_samples, many_samples;
  bench::Interleave(
      opt.warmup, opt.runs,
      [&](bool measured) {
        execOn(one, first, measured ? &l.one : nullptr, measured ? &one_samples : nullptr);
        runSSH(measured ? &l.ssh : nullptr);
      },
      [&](bool measured) { execOn(many, first, measured ? &l.many : nullptr, measured ? &many_samples : nullptr); });
  l.many_parents = pooledParents(many);
  l.one_stages = bench::StageBreakdown(one.StageTrace(), one_samples, bench::FindBroker(one.Home()));
  l.many_stages = bench::StageBreakdown(many.StageTrace(), many_samples, bench::FindBroker(many.Home()));
  return l;
}

struct Idle {
  int parents = 0;
  long counted = 0;
  double cores = 0, ssh_cores = -1;
  long threads = 0, rss_kib = 0;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

struct StreamsPeak {
  int parents = 0, streams = 0;
  long threads = 0, rss_kib = 0;
};

// Runs `per_parent` held execs on each of the first `parents` devices at
// once and samples the broker until they have all ended.
StreamsPeak measureStreams(const BrantelFixture& fx, pid_t broker, int parents, int per_parent) {
  StreamsPeak peak{parents, parents * per_parent, 0, 0};
  std::vector<platform::Process> running;
  for (int i = 0; i < parents; i++)
    for (int k = 0; k < per_parent; k++)
      running.push_back(bench::StartProcess({e2e::BrantelBinary(), "exec", subjectOf(i), "--", "sleep", "3"},
                                            fx.Env(), "/dev/null",
                                            fx.Path("streams-" + std::to_string(running.size()) + ".err")));
  int failed = 0;
  std::vector<bool> ended(running.size(), false);
  for (bool live = true; live;) {
    peak.threads = std::max(peak.threads, statusField(broker, "Threads"));
    peak.rss_kib = std::max(peak.rss_kib, statusField(broker, "VmRSS"));
    live = false;
    for (size_t i = 0; i < running.size(); i++) {
      if (ended[i]) continue;
      auto done = running[i].TryWait();
      if (done && !*done) {
        live = true;
        continue;
      }
      ended[i] = true;
      if (!done || (*done)->Code != 0) failed++;
    }
    if (live) std::this_thread::sleep_for(50ms);
  }
  if (failed > 0) Fail(std::to_string(failed) + " held execs failed (see streams-*.err)");
  return peak;
}

nlohmann::ordered_json side(const std::vector<double>& v) {
  const auto s = bench::Summarize(v);
  return {{"n", s.n}, {"median_ms", bench::Round3(s.median)}, {"p90_ms", bench::Round3(s.p90)},
          {"min_ms", bench::Round3(s.min)}, {"max_ms", bench::Round3(s.max)}};
}

void printLatency(const Latency& l, int devices) {
  const auto o = bench::Summarize(l.one), m = bench::Summarize(l.many), s = bench::Summarize(l.ssh);
  std::printf("pooled exec, %s (%ld parents in the many-device broker; %zu audit lines in each home's log first), ms\n",
              l.name.c_str(), l.many_parents, l.audit_lines);
  std::printf("  %-22s %9s %9s\n", "", "median", "p90");
  std::printf("  %-22s %9.2f %9.2f\n", "1 paired device", o.median, o.p90);
  std::printf("  %-22s %9.2f %9.2f\n", (std::to_string(devices) + " paired devices").c_str(), m.median, m.p90);
  if (!l.ssh.empty()) std::printf("  %-22s %9.2f %9.2f\n", "ssh ControlMaster", s.median, s.p90);
  std::printf("  ratio %d/1 devices: median %.3f, p90 %.3f\n", devices, ratio(m.median, o.median),
              ratio(m.p90, o.p90));
  nlohmann::ordered_json j = {{"name", "scale-exec/" + l.name},
                              {"devices", devices},
                              {"many_parents", l.many_parents},
                              {"audit_lines", l.audit_lines},
                              {"one_device", side(l.one)},
                              {"many_devices", side(l.many)},
                              {"ratio_median", bench::Round3(ratio(m.median, o.median))},
                              {"ratio_p90", bench::Round3(ratio(m.p90, o.p90))}};
  if (!l.ssh.empty()) {
    j["ssh_controlmaster"] = side(l.ssh);
    j["ratio_many_ssh_median"] = bench::Round3(ratio(m.median, s.median));
  } else {
    j["ssh_controlmaster"] = nullptr;
  }
  std::printf("%s\n", j.dump().c_str());
  const std::string title = " paired device(s), " + l.name + " (median; ms from the spawn; nested stages overlap)";
  bench::PrintStages("stages with 1" + title, "scale-exec-stages/" + l.name + "/one", l.one_stages);
  bench::PrintStages("stages with " + std::to_string(devices) + title, "scale-exec-stages/" + l.name + "/many",
                     l.many_stages);
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.RunsAndWarmup(opt.runs, opt.warmup, 1) || flags.SshCommand(opt.ssh)) continue;
    if (flags.Is("--devices")) opt.devices = flags.Number(1);
    else if (flags.Is("--idle-seconds")) opt.idle_seconds = flags.Number(1);
    else if (flags.Is("--streams")) opt.streams = flags.Number(0);
    else if (flags.Is("--parents")) {
      opt.parents.clear();
      std::stringstream in(flags.Value());
      for (std::string n; std::getline(in, n, ',');) opt.parents.push_back(std::max(1, std::atoi(n.c_str())));
    } else flags.Unknown();
  }
  for (int& n : opt.parents) n = std::min(n, opt.devices);
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options opt = parse(argc, argv);
    BrantelFixture one;
    one.AddDevice(subjectOf(0), {"--shell"}, {});
    BrantelFixture many;
    for (int i = 0; i < opt.devices; i++) many.AddDevice(subjectOf(i), {"--shell"}, {});
    const std::string control_path = one.Path("ssh-cm-%C");

    // The ssh master process ends with the run, also when a step fails.
    bench::RunOnExit master_stop;
    if (!opt.ssh.empty()) {
      master_stop.words = sshWords(opt, control_path, {});
      master_stop.words.insert(master_stop.words.end() - 1, {"-O", "exit"});
      master_stop.env = one.Env();
      master_stop.err_path = one.Path("ssh.err");
    }

    std::vector<Latency> latencies;
    latencies.push_back(measureLatency("one-parent", one, many, opt, control_path));
    printLatency(latencies.back(), opt.devices);

    const pid_t broker = bench::FindBroker(many.Home());
    if (broker <= 0) Fail("no Core broker for the many-device home");
    pid_t master = -1;
    if (!opt.ssh.empty()) {
      // The master's pid, asked of the master itself.
      Words check = sshWords(opt, control_path, {});
      check.insert(check.end() - 1, {"-O", "check"});
      const std::string err = one.Path("ssh-check.err");
      (void)bench::RunTimed(check, one.Env(), err);
      const std::string said = bench::ReadFile(err);
      std::smatch m;
      if (std::regex_search(said, m, std::regex("pid=(\\d+)"))) master = static_cast<pid_t>(std::stol(m[1].str()));
    }

    std::vector<Idle> idles;
    std::optional<StreamsPeak> streams;
    int opened = 1;  // the latency runs opened the first device's parent
    for (int n : opt.parents) {
      for (; opened < n; opened++) execOn(many, subjectOf(opened), nullptr, nullptr);
      Idle idle;
      idle.parents = n;
      idle.counted = pooledParents(many);
      std::this_thread::sleep_for(2s);  // the exec's own work is over
      const double cpu0 = bench::ProcessCPUMillis(broker);
      const double ssh0 = master > 0 ? bench::ProcessCPUMillis(master) : 0;
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(opt.idle_seconds));
      const double span = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      idle.cores = (bench::ProcessCPUMillis(broker) - cpu0) / span;
      if (master > 0) idle.ssh_cores = (bench::ProcessCPUMillis(master) - ssh0) / span;
      idle.threads = statusField(broker, "Threads");
      idle.rss_kib = statusField(broker, "VmRSS");
      idles.push_back(idle);
      if (n == 16 && opt.streams > 0) streams = measureStreams(many, broker, n, opt.streams);
    }
    std::printf("idle Core broker with %d paired devices over %d s, %u cores\n", opt.devices, opt.idle_seconds,
                std::thread::hardware_concurrency());
    std::printf("  %8s %8s %10s %8s %10s %12s\n", "parents", "counted", "cores", "threads", "RSS KiB", "ssh master");
    for (const Idle& i : idles) {
      std::printf("  %8d %8ld %10.4f %8ld %10ld %12s\n", i.parents, i.counted, i.cores, i.threads, i.rss_kib,
                  i.ssh_cores < 0 ? "-" : std::to_string(i.ssh_cores).c_str());
      nlohmann::ordered_json j = {{"name", "scale-idle/" + std::to_string(i.parents)},
                                  {"parents", i.parents},
                                  {"counted_parents", i.counted},
                                  {"devices", opt.devices},
                                  {"seconds", opt.idle_seconds},
                                  {"broker_cores", std::round(i.cores * 1e5) / 1e5},
                                  {"broker_threads", i.threads},
                                  {"broker_rss_kib", i.rss_kib}};
      if (i.ssh_cores >= 0) j["ssh_master_cores"] = std::round(i.ssh_cores * 1e5) / 1e5;
      else j["ssh_master_cores"] = nullptr;
      std::printf("%s\n", j.dump().c_str());
    }

    if (streams) {
      std::printf("Core broker peak with %d parents x %d streams: %ld threads, %ld KiB RSS\n", streams->parents,
                  streams->streams / std::max(1, streams->parents), streams->threads, streams->rss_kib);
      nlohmann::ordered_json j = {{"name", "scale-streams/" + std::to_string(streams->parents)},
                                  {"parents", streams->parents},
                                  {"streams", streams->streams},
                                  {"broker_peak_threads", streams->threads},
                                  {"broker_peak_rss_kib", streams->rss_kib}};
      std::printf("%s\n", j.dump().c_str());
    }

    latencies.push_back(measureLatency("all-parents", one, many, opt, control_path));
    printLatency(latencies.back(), opt.devices);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
}
