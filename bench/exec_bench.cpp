// brantel exec against OpenSSH on loopback, side by side in one run.
//
//   exec_bench [--runs N] [--warmup N] [--cases fresh,pooled,pooled-download,...]
//              [--bulk-runs N] [--bulk-mib N] [--relay fast|node] [-- SSH_WORD ... TARGET]
//
// The brantel side is the real executable in a private home per case: an
// Admin identity, one device paired with the test Agent program through the
// artifact exchange, a desktop configuration that names it behind the local
// test relay (relay only), and the Core broker that the first command
// starts. Each sample is one whole `brantel exec DEVICE -- true` process.
// Every exec appends to the audit log, and every append verifies the whole
// log first, so an exec costs more the more the log holds: each case starts
// with an empty log, and the report gives the medians of the first and the
// last fifth of the brantel runs and the log's line count at the end.
//
//   fresh   the device's Agent announces no multiplexing (--no-multiplex),
//           so the broker never pools: every exec opens its own relay
//           session (relay rendezvous, outer TLS, end-to-end TLS, hello and
//           proofs). A pairing cannot go without the diagnostic switch: a
//           direct pairing always grants it.
//           Against ssh -o ControlMaster=no -o ControlPath=none: a full
//           handshake with public-key authentication per run.
//   pooled  the device's Agent multiplexes, so the broker may keep one
//           parent connection and open a multiplexed stream per exec. Against ssh through a ControlMaster connection
//           (ControlMaster=auto, ControlPersist, a private ControlPath).
//           Whether the broker really reused a parent is measured, not
//           assumed: the relay counts the sessions the broker opened during
//           the measured runs, and "core status" the parents it holds. When
//           it opened any, or holds none, the case says "not pooled in this
//           build" and its numbers are those of what exec did.
//
// Bulk cases move --bulk-mib MiB (default 512) through one exec, --bulk-runs
// interleaved runs each (default 5), on the same two devices and against
// the same two kinds of ssh connection:
//   pooled-download, fresh-download  `brantel exec DEVICE -- head -c N
//           /dev/zero` (output to /dev/null) against `ssh ... head -c N
//           /dev/zero`;
//   pooled-upload, fresh-upload  N bytes from a file (sparse, all zero) as
//           the standard input of `brantel exec DEVICE -- sh -c 'cat
//           >/dev/null'` against the same input to `ssh ... 'cat >/dev/null'`.
// The bulk cases run through the fast test relay (brantel-test-fast-relay)
// unless --relay node asks for the Node relay, whose single thread carries
// less than ssh does here; the report names the relay. The other cases
// always use the Node relay.
// Reported: the rate in MiB/s (median and the slow tenth), the ratio
// brantel/ssh (above 1 is faster), and CPU seconds per GiB of the brantel
// command plus the broker against the ssh client plus, where pooled, its
// ControlMaster process.
//
// The ssh words after "--" (from bench/loopback_sshd.sh) end with the
// target; the case's options go before it and the command "true" after it.
// Without them only the brantel side is measured.
//
// Runs alternate between the two tools, in alternating order, so that
// machine noise hits both. Each process gets /dev/null as its input and its
// output; its wall time is taken from spawn to reaping, its peak resident
// set and its CPU time (user and system, the process alone: not the broker
// nor sshd) from the kernel's accounting of the reaped child.
//
// Every brantel process of a case, the broker included, writes its stage
// trace (BRANTEL_STAGE_TRACE) to one file of the case's home. For each
// measured run the command's own stages and the broker's stages inside the
// run's time are taken, as offsets from the spawn; the breakdown gives the
// median start and duration of each stage (a stage seen twice in one
// process, like the two audit records, is numbered), plus "process-start"
// (spawn to the command's main) and "exit" (main's end to reaping).
//
// Output: one table, then one JSON line per case; then the stage breakdown
// of each case, as a table and one JSON line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/fixture.h"
#include "bench/helpers.h"
#include "internal/base/context.h"
#include "internal/platform/process.h"
#include "tests/e2e/run.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::BrantelFixture;
using bench::Device;
using bench::Fail;
using bench::Millis;
using bench::Sample;
using bench::Stage;
using bench::Words;

Device& addDevice(BrantelFixture& fx, const std::string& subject, bool multiplex) {
  // exec needs the shell switch; without multiplexing the broker never
  // pools.
  return fx.AddDevice(subject, {"--shell"}, multiplex ? Words{} : Words{"--no-multiplex"});
}

// Relay sessions the broker (the relay's "admin") has opened on a route.
size_t adminJoins(const BrantelFixture& fx, const Device& d) {
  return bench::RelayJoins(fx.Relay(), "admin", d.route);
}
// Waits (up to 5 s) until the device's Agent waits at the relay: it has
// joined once more than the admin side, so a fresh opening does not also
// time the Agent's own rejoining.
void waitForAgent(const BrantelFixture& fx, const Device& d) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (bench::RelayJoins(fx.Relay(), "agent", d.route) <= adminJoins(fx, d) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
}
// The broker's count of pooled parents ("core status"), or -1.
long pooledParents(const BrantelFixture& fx) {
  e2e::RunResult r = e2e::RunBrantel({"core", "status"}, fx.Env());
  std::smatch m;
  if (r.exitCode != 0 || !std::regex_search(r.out, m, std::regex(": (\\d+) cached"))) return -1;
  return std::stol(m[1].str());
}

struct Side {
  std::vector<double> wall_ms, cpu_ms;
  long peak_rss_kib = 0;
  void add(const Sample& s) {
    wall_ms.push_back(s.wall_ms);
    cpu_ms.push_back(s.cpu_ms);
    peak_rss_kib = std::max(peak_rss_kib, s.peak_rss_kib);
  }
};

struct CaseResult {
  std::string name;
  Side brantel, ssh;
  std::vector<Sample> brantel_samples;
  std::vector<Stage> stages;
  bool have_ssh = false;
  // Relay sessions the broker opened during the measured runs.
  size_t relay_sessions = 0;
  // Pooled case only: whether the broker reused one parent for every
  // measured run, and the parents it holds at the end.
  std::optional<bool> pooled;
  long pooled_parents = -1;
  long broker_rss_kib = 0;
  size_t audit_lines = 0;
  std::string note;
};

struct Options {
  int runs = 30, warmup = 3;
  std::vector<std::string> cases{"fresh", "pooled"};
  int bulk_runs = 5;
  size_t bulk_mib = 512;
  testpeers::RelayKind bulk_relay = testpeers::RelayKind::Fast;
  Words ssh;  // ends with the target
};

const Words kBulkCases{"pooled-download", "pooled-upload", "fresh-download", "fresh-upload"};
bool isBulk(const std::string& c) { return std::find(kBulkCases.begin(), kBulkCases.end(), c) != kBulkCases.end(); }

Words sshWords(const Words& base, const Words& options) {
  Words w(base.begin(), base.end() - 1);
  w.insert(w.end(), options.begin(), options.end());
  w.push_back(base.back());
  w.push_back("true");
  return w;
}

CaseResult runCase(const std::string& name, BrantelFixture& fx, const Options& opt) {
  CaseResult result;
  result.name = name;
  result.have_ssh = !opt.ssh.empty();
  const bool pooled = name == "pooled";
  const Device& device = fx.Get(pooled ? "bench-pooled" : "bench-fresh");
  const Words brantel = {e2e::BrantelBinary(), "exec", device.subject, "--", "true"};
  const std::string control_path = fx.Path("ssh-cm-%C");
  const Words ssh = !result.have_ssh ? Words{}
                    : pooled ? sshWords(opt.ssh, {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path,
                                                  "-o", "ControlPersist=300"})
                             : sshWords(opt.ssh, {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
  const std::string brantel_err = fx.Path(name + "-brantel.err"), ssh_err = fx.Path(name + "-ssh.err");

  // A fresh opening waits for the Agent to be back at the relay first; a
  // run that opened no relay session (it reused a parent) needs no wait.
  bool opened_session = true;
  auto oneBrantel = [&](Side* side) {
    if (opened_session) waitForAgent(fx, device);
    const size_t before = adminJoins(fx, device);
    const Sample s = bench::RunTimed(brantel, fx.Env(), brantel_err);
    bench::MustSucceed(s, brantel, brantel_err);
    const size_t opened = adminJoins(fx, device) - before;
    opened_session = opened > 0;
    if (side) {
      side->add(s);
      result.brantel_samples.push_back(s);
      result.relay_sessions += opened;
    }
  };
  auto oneSSH = [&](Side* side) {
    if (!result.have_ssh) return;
    const Sample s = bench::RunTimed(ssh, fx.Env(), ssh_err);
    bench::MustSucceed(s, ssh, ssh_err);
    if (side) side->add(s);
  };

  // The ssh master process ends with the case, also when a step fails.
  bench::RunOnExit master_stop;
  if (pooled && result.have_ssh) {
    master_stop.words.assign(opt.ssh.begin(), opt.ssh.end() - 1);
    master_stop.words.insert(master_stop.words.end(),
                             {"-o", "ControlPath=" + control_path, "-O", "exit", opt.ssh.back()});
    master_stop.env = fx.Env();
    master_stop.err_path = ssh_err;
  }

  for (int i = 0; i < opt.warmup; i++) {
    oneBrantel(nullptr);
    oneSSH(nullptr);
  }
  if (pooled && result.have_ssh) {
    Words check(opt.ssh.begin(), opt.ssh.end() - 1);
    check.insert(check.end(), {"-o", "ControlPath=" + control_path, "-O", "check", opt.ssh.back()});
    bench::MustSucceed(bench::RunTimed(check, fx.Env(), ssh_err), check, ssh_err);
  }
  for (int i = 0; i < opt.runs; i++) {
    if (i % 2 == 0) {
      oneBrantel(&result.brantel);
      oneSSH(&result.ssh);
    } else {
      oneSSH(&result.ssh);
      oneBrantel(&result.brantel);
    }
  }
  if (pooled) {
    result.pooled_parents = pooledParents(fx);
    // Pooled means: the broker holds a parent and opened no relay session
    // during the measured runs.
    result.pooled = result.relay_sessions == 0 && result.pooled_parents >= 1;
    if (!*result.pooled) result.note = "not pooled in this build";
  } else if (result.relay_sessions < static_cast<size_t>(opt.runs)) {
    result.note = "not fresh: " + std::to_string(result.relay_sessions) + " relay sessions for " +
                  std::to_string(opt.runs) + " runs";
  }
  const pid_t broker = bench::FindBroker(fx.Home());
  if (broker > 0) result.broker_rss_kib = bench::PeakRSS(broker);
  result.stages = bench::StageBreakdown(fx.StageTrace(), result.brantel_samples, broker);
  result.audit_lines = fx.AuditLines();
  return result;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The pid of the ssh ControlMaster behind `control_path`, or -1.
pid_t masterPid(const Options& opt, const std::string& control_path, const BrantelFixture& fx) {
  Words check(opt.ssh.begin(), opt.ssh.end() - 1);
  check.insert(check.end(), {"-o", "ControlPath=" + control_path, "-O", "check", opt.ssh.back()});
  e2e::RunOptions ro;
  ro.env = fx.Env();
  // The runner takes a path; find the program on PATH as the shell would.
  std::string program = check[0];
  if (program.find('/') == std::string::npos) {
    std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (::access((dir + "/" + program).c_str(), X_OK) == 0) {
        program = dir + "/" + program;
        break;
      }
  }
  const e2e::RunResult r = e2e::RunProgram(program, Words(check.begin() + 1, check.end()), ro);
  std::smatch m;
  const std::string text = r.out + r.err;
  if (!std::regex_search(text, m, std::regex("pid=(\\d+)"))) return -1;
  return static_cast<pid_t>(std::stol(m[1].str()));
}

struct BulkSide {
  std::vector<double> mib_per_s;
  double cpu_ms = 0;  // over the measured runs: the client, plus broker or master
};

struct BulkResult {
  std::string name, note;
  bool have_ssh = false;
  double mib = 0;
  BulkSide brantel, ssh;
};

BulkResult runBulkCase(const std::string& name, BrantelFixture& fx, const Options& opt) {
  BulkResult result;
  result.name = name;
  result.have_ssh = !opt.ssh.empty();
  result.mib = static_cast<double>(opt.bulk_mib);
  const bool pooled = name.starts_with("pooled");
  const bool upload = name.ends_with("upload");
  const Device& device = fx.Get(pooled ? "bench-pooled" : "bench-fresh");
  const std::string count = std::to_string(opt.bulk_mib << 20);
  const std::string input = upload ? fx.Path("bulk-input.bin") : "";
  if (upload) {
    std::ofstream(input, std::ios::binary | std::ios::trunc).flush();
    std::filesystem::resize_file(std::filesystem::path(input), opt.bulk_mib << 20);
  }
  Words brantel = {e2e::BrantelBinary(), "exec", device.subject, "--"};
  if (upload) brantel.insert(brantel.end(), {"sh", "-c", "cat >/dev/null"});
  else brantel.insert(brantel.end(), {"head", "-c", count, "/dev/zero"});
  const std::string control_path = fx.Path("ssh-cm-%C");
  Words ssh;
  if (result.have_ssh) {
    ssh.assign(opt.ssh.begin(), opt.ssh.end() - 1);
    if (pooled) ssh.insert(ssh.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path, "-o",
                                       "ControlPersist=300"});
    else ssh.insert(ssh.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
    ssh.push_back(opt.ssh.back());
    ssh.push_back(upload ? "cat >/dev/null" : "head -c " + count + " /dev/zero");
  }
  const std::string brantel_err = fx.Path(name + "-brantel.err"), ssh_err = fx.Path(name + "-ssh.err");
  const auto timeout = std::chrono::seconds(600);

  auto oneBrantel = [&](bool measured) {
    if (!pooled) waitForAgent(fx, device);
    const pid_t broker = bench::FindBroker(fx.Home());
    const double before = broker > 0 ? bench::ProcessCPUMillis(broker) : 0;
    const Sample s = bench::RunTimed(brantel, fx.Env(), brantel_err, timeout, input);
    bench::MustSucceed(s, brantel, brantel_err);
    if (!measured) return;
    const pid_t after = bench::FindBroker(fx.Home());
    result.brantel.mib_per_s.push_back(result.mib / (s.wall_ms / 1000));
    result.brantel.cpu_ms += s.cpu_ms;
    if (after > 0) result.brantel.cpu_ms += bench::ProcessCPUMillis(after) - (after == broker ? before : 0);
  };
  pid_t master = -1;
  auto oneSSH = [&](bool measured) {
    if (!result.have_ssh) return;
    const double before = master > 0 ? bench::ProcessCPUMillis(master) : 0;
    const Sample s = bench::RunTimed(ssh, fx.Env(), ssh_err, timeout, input);
    bench::MustSucceed(s, ssh, ssh_err);
    if (pooled && master < 0) master = masterPid(opt, control_path, fx);
    if (!measured) return;
    result.ssh.mib_per_s.push_back(result.mib / (s.wall_ms / 1000));
    result.ssh.cpu_ms += s.cpu_ms + (master > 0 && before > 0 ? bench::ProcessCPUMillis(master) - before : 0);
  };
  bench::Interleave(1, opt.bulk_runs, oneBrantel, oneSSH);
  if (pooled && result.have_ssh) {
    Words stop(opt.ssh.begin(), opt.ssh.end() - 1);
    stop.insert(stop.end(), {"-o", "ControlPath=" + control_path, "-O", "exit", opt.ssh.back()});
    (void)bench::RunTimed(stop, fx.Env(), ssh_err, std::chrono::seconds(30));
    if (master < 0) result.note = "ssh master CPU not found";
  }
  if (pooled && pooledParents(fx) < 1) result.note = "not pooled in this build";
  return result;
}

void reportBulk(const std::vector<BulkResult>& results, const Options& opt) {
  if (results.empty()) return;
  std::printf("bulk data through exec: %zu MiB per run, %s test relay, MiB/s (ratio brantel/ssh: above 1 is "
              "faster), %d interleaved runs per tool and case; CPU s/GiB: brantel command + broker, ssh client "
              "(+ ControlMaster where pooled)\n",
              opt.bulk_mib, testpeers::RelayKindName(opt.bulk_relay), opt.bulk_runs);
  std::printf("%-16s %10s %10s %10s %10s %8s %8s %12s %12s  %s\n", "case", "brantel", "brantel", "ssh", "ssh",
              "ratio", "ratio", "brantel CPU", "ssh CPU", "note");
  std::printf("%-16s %10s %10s %10s %10s %8s %8s %12s %12s\n", "", "median", "p90", "median", "p90", "median", "p90",
              "s/GiB", "s/GiB");
  for (const auto& r : results) {
    const auto b = bench::Summarize(r.brantel.mib_per_s), s = bench::Summarize(r.ssh.mib_per_s);
    const double bgib = r.mib / 1024 * static_cast<double>(r.brantel.mib_per_s.size());
    const double sgib = r.mib / 1024 * static_cast<double>(r.ssh.mib_per_s.size());
    auto num = [&](double v) {
      char buf[32];
      if (r.have_ssh) std::snprintf(buf, sizeof buf, "%.2f", v);
      else std::snprintf(buf, sizeof buf, "-");
      return std::string(buf);
    };
    std::printf("%-16s %10.2f %10.2f %10s %10s %8s %8s %12.2f %12s  %s\n", r.name.c_str(), b.median, b.p10,
                num(s.median).c_str(), num(s.p10).c_str(), num(ratio(b.median, s.median)).c_str(),
                num(ratio(b.p10, s.p10)).c_str(), bgib > 0 ? r.brantel.cpu_ms / 1000 / bgib : 0,
                num(sgib > 0 ? r.ssh.cpu_ms / 1000 / sgib : 0).c_str(), r.note.c_str());
  }
  for (const auto& r : results) {
    auto side = [&](const BulkSide& side) {
      const auto s = bench::Summarize(side.mib_per_s);
      const double g = r.mib / 1024 * static_cast<double>(side.mib_per_s.size());
      return nlohmann::ordered_json{{"n", s.n},
                                    {"median_mib_per_s", bench::Round3(s.median)},
                                    {"p90_mib_per_s", bench::Round3(s.p10)},
                                    {"min_mib_per_s", bench::Round3(s.min)},
                                    {"max_mib_per_s", bench::Round3(s.max)},
                                    {"cpu_s_per_gib", bench::Round3(g > 0 ? side.cpu_ms / 1000 / g : 0)}};
    };
    nlohmann::ordered_json j = {{"name", "exec-bulk/" + r.name},
                                {"mib", r.mib},
                                {"relay", testpeers::RelayKindName(opt.bulk_relay)},
                                {"brantel", side(r.brantel)}};
    const auto b = bench::Summarize(r.brantel.mib_per_s), s = bench::Summarize(r.ssh.mib_per_s);
    if (r.have_ssh) {
      j["ssh"] = side(r.ssh);
      j["ratio_median"] = bench::Round3(ratio(b.median, s.median));
      j["ratio_p90"] = bench::Round3(ratio(b.p10, s.p10));
    } else {
      j["ssh"] = nullptr;
      j["ratio_median"] = nullptr;
      j["ratio_p90"] = nullptr;
    }
    if (!r.note.empty()) j["note"] = r.note;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
}

// The median of the first or the last fifth of the samples, in run order.
double fifthMedian(const std::vector<double>& v, bool last) {
  const size_t n = std::max<size_t>(1, v.size() / 5);
  if (v.empty()) return 0;
  const auto from = last ? v.end() - static_cast<std::ptrdiff_t>(n) : v.begin();
  return bench::Summarize(std::vector<double>(from, from + static_cast<std::ptrdiff_t>(n))).median;
}

void report(const std::vector<CaseResult>& results, int runs) {
  std::printf("brantel exec DEVICE -- true against ssh ... true, %d interleaved runs per tool and case (ms)\n", runs);
  std::printf("%-8s %10s %10s %10s %10s %9s %9s %12s  %s\n", "case", "brantel", "brantel", "ssh", "ssh", "ratio",
              "ratio", "brantel", "note");
  std::printf("%-8s %10s %10s %10s %10s %9s %9s %12s\n", "", "median", "p90", "median", "p90", "median", "p90",
              "peak RSS");
  for (const auto& r : results) {
    const auto b = bench::Summarize(r.brantel.wall_ms);
    const auto s = bench::Summarize(r.ssh.wall_ms);
    auto num = [&](double v) {
      char buf[32];
      if (r.have_ssh) std::snprintf(buf, sizeof buf, "%.2f", v);
      else std::snprintf(buf, sizeof buf, "-");
      return std::string(buf);
    };
    std::printf("%-8s %10.2f %10.2f %10s %10s %9s %9s %9ld KiB  %s\n", r.name.c_str(), b.median, b.p90,
                num(s.median).c_str(), num(s.p90).c_str(), num(ratio(b.median, s.median)).c_str(),
                num(ratio(b.p90, s.p90)).c_str(), r.brantel.peak_rss_kib, r.note.c_str());
  }
  for (const auto& r : results)
    std::printf("%s: brantel median of the first fifth %.2f, of the last fifth %.2f; audit log %zu lines; "
                "Core broker peak RSS %ld KiB; CPU of the client process, median: brantel %.2f, ssh %.2f\n",
                r.name.c_str(), fifthMedian(r.brantel.wall_ms, false), fifthMedian(r.brantel.wall_ms, true),
                r.audit_lines, r.broker_rss_kib, bench::Summarize(r.brantel.cpu_ms).median,
                bench::Summarize(r.ssh.cpu_ms).median);

  for (const auto& r : results) {
    auto side = [](const Side& side) {
      const auto s = bench::Summarize(side.wall_ms);
      return nlohmann::ordered_json{{"n", s.n},
                                    {"median_ms", bench::Round3(s.median)},
                                    {"p90_ms", bench::Round3(s.p90)},
                                    {"min_ms", bench::Round3(s.min)},
                                    {"max_ms", bench::Round3(s.max)},
                                    {"mad_ms", bench::Round3(s.mad)},
                                    {"cpu_median_ms", bench::Round3(bench::Summarize(side.cpu_ms).median)},
                                    {"peak_rss_kib", side.peak_rss_kib}};
    };
    nlohmann::ordered_json j = {{"name", "exec/" + r.name}, {"brantel", side(r.brantel)}};
    const auto b = bench::Summarize(r.brantel.wall_ms);
    const auto s = bench::Summarize(r.ssh.wall_ms);
    if (r.have_ssh) {
      j["ssh"] = side(r.ssh);
      j["ratio_median"] = bench::Round3(ratio(b.median, s.median));
      j["ratio_p90"] = bench::Round3(ratio(b.p90, s.p90));
    } else {
      j["ssh"] = nullptr;
      j["ratio_median"] = nullptr;
      j["ratio_p90"] = nullptr;
    }
    j["brantel_relay_sessions"] = r.relay_sessions;
    if (r.pooled) {
      j["pooled"] = *r.pooled;
      j["pooled_parents"] = r.pooled_parents;
    }
    j["brantel_first_fifth_median_ms"] = bench::Round3(fifthMedian(r.brantel.wall_ms, false));
    j["brantel_last_fifth_median_ms"] = bench::Round3(fifthMedian(r.brantel.wall_ms, true));
    j["audit_lines"] = r.audit_lines;
    if (r.broker_rss_kib > 0) j["broker_peak_rss_kib"] = r.broker_rss_kib;
    if (!r.note.empty()) j["note"] = r.note;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }

  for (const auto& r : results)
    bench::PrintStages("stages of one " + r.name + " exec (median over " + std::to_string(r.brantel_samples.size()) +
                           " runs; ms from the spawn; nested stages overlap)",
                       "exec-stages/" + r.name, r.stages);
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.RunsAndWarmup(opt.runs, opt.warmup, 1) || flags.SshCommand(opt.ssh)) continue;
    if (flags.Is("--cases")) {
      Words allowed{"fresh", "pooled"};
      allowed.insert(allowed.end(), kBulkCases.begin(), kBulkCases.end());
      opt.cases = bench::List(flags.Value(), allowed);
    } else if (flags.Is("--bulk-runs")) opt.bulk_runs = flags.Number(1);
    else if (flags.Is("--bulk-mib")) opt.bulk_mib = flags.Size(1);
    else if (flags.Is("--relay")) opt.bulk_relay = flags.Relay();
    else flags.Unknown();
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options opt = parse(argc, argv);
    std::vector<CaseResult> results;
    std::vector<BulkResult> bulk;
    for (const auto& c : opt.cases) {
      BrantelFixture fx(isBulk(c) ? opt.bulk_relay : testpeers::RelayKind::Node);
      const bool pooled = c.starts_with("pooled");
      addDevice(fx, pooled ? "bench-pooled" : "bench-fresh", /*multiplex=*/pooled);
      if (isBulk(c)) bulk.push_back(runBulkCase(c, fx, opt));
      else results.push_back(runCase(c, fx, opt));
    }
    if (!results.empty()) report(results, opt.runs);
    reportBulk(bulk, opt);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec_bench: %s\n", e.what());
    return 1;
  }
}
