// brantel exec against OpenSSH on loopback, side by side in one run.
//
//   exec_bench [--runs N] [--warmup N] [--cases fresh,pooled] [-- SSH_WORD ... TARGET]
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

#include "bench/helpers.h"
#include "internal/base/context.h"
#include "internal/platform/process.h"
#include "tests/e2e/run.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::Millis;
using Words = std::vector<std::string>;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

// One reaped process.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;  // user and system time of the process itself
  long peak_rss_kib = 0;
  platform::ExitStatus status;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point spawned, reaped;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Spawns argv with env, input from /dev/null, standard output to /dev/null
// and standard error to `err_path` (truncated), and reaps it. A run longer
// than `timeout` is killed and fails.
Sample runTimed(const Words& argv, const e2e::Environment& env, const std::string& err_path,
                std::chrono::seconds timeout = 120s) {
  platform::Command command;
  command.Program = argv[0];
  command.Args.assign(argv.begin() + 1, argv.end());
  command.SearchPath = true;
  command.Env.emplace();
  for (const auto& [k, v] : env) command.Env->push_back(k + "=" + v);
  command.Stdin = platform::Stdio::Null();
  command.Stdout = platform::Stdio::Null();
  command.Stderr = platform::Stdio::File(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // A hung run is killed when the context ends; the waiting itself blocks
  // in the kernel, so that no polling interval lands in the measurement.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  const auto start = std::chrono::steady_clock::now();
  auto process = platform::Process::Start(command);
  if (!process) fail("spawn " + argv[0] + ": " + process.error().Text());
  const pid_t pid = process->Pid();
  auto status = process->Wait(ctx);
  Sample s;
  s.reaped = std::chrono::steady_clock::now();
  s.wall_ms = Millis(s.reaped - start).count();
  s.spawned = start;
  s.pid = pid;
  cancel();
  if (!status) fail("wait " + argv[0] + ": " + status.error().Text());
  if (status->KilledOnContextEnd) fail(argv[0] + " ran longer than " + std::to_string(timeout.count()) + " s");
  s.peak_rss_kib = status->MaxRssKib;
  s.cpu_ms = std::chrono::duration<double, std::milli>(status->CpuTime).count();
  s.status = *status;
  return s;
}

void mustSucceed(const Sample& s, const Words& argv, const std::string& err_path) {
  if (s.status.Success()) return;
  std::string words;
  for (const auto& w : argv) words += (words.empty() ? "" : " ") + w;
  fail(words + " failed (exit " + std::to_string(s.status.Code) + ", signal " + std::to_string(s.status.Signal) +
       "): " + readFile(err_path));
}

// A setup step: runs to completion and must exit 0; returns its output.
std::string step(const std::string& program, const Words& args, const e2e::Environment& env) {
  e2e::RunOptions options;
  options.env = env;
  e2e::RunResult r = e2e::RunProgram(program, args, options);
  if (!r.spawnError.empty()) fail(r.spawnError);
  if (r.exitCode != 0) {
    std::string words = program;
    for (const auto& a : args) words += " " + a;
    fail(words + " exited " + std::to_string(r.exitCode) + ": " + r.err + r.out);
  }
  return r.out;
}

// The pid of the Core broker serving a socket under `home`, found by its
// command line ("core serve SOCKET"), or -1.
pid_t findBroker(const std::string& home) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find(std::string("\0core\0serve\0", 12) + home + "/", 0) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The peak resident set of a live process (VmHWM), in KiB, or 0.
long peakRSS(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

struct Device {
  std::string subject, instance, route;
  std::unique_ptr<testagent::AgentProcess> agent;
};

// The brantel side: private home, identity, relay, paired devices, their
// Agents, the desktop configuration; the broker stops with it.
class BrantelFixture {
 public:
  BrantelFixture() {
    env_ = home_.Env();
    env_["BRANTEL_STAGE_TRACE"] = stageTrace();
    auto relay = testpeers::RelayProcess::Start();
    if (!relay) fail("start relay: " + relay.error().Text());
    relay_ = std::move(*relay);
    token_file_ = home_.WriteFile("relay/token", relay_->Token() + "\n");
    admin({"identity", "init", "--subject", "bench-admin"});
    admin({"identity", "export", "--out", path("admin.bundle")});
  }
  ~BrantelFixture() {
    (void)e2e::RunBrantel({"core", "stop"}, env_);
    for (auto& d : devices_) d.agent.reset();
  }

  // Pairs a new Agent (exec needs the shell switch) and starts it on its
  // own relay route; `multiplex` decides whether the broker may pool.
  void addDevice(const std::string& subject, bool multiplex) {
    const std::string agent = testagent::AgentProgram();
    const std::string p = path(subject);
    step(agent, {"generate", "--subject", subject, "--namespace", "default", "--bundle", p + ".bundle", "--secrets",
                 p + ".secrets"},
         env_);
    admin({"pairing", "request", "--agent-bundle", p + ".bundle", "--out", p + ".request"});
    step(agent,
         {"pair-respond", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request", p + ".request", "--out",
          p + ".response", "--shell"},
         env_);
    admin({"pairing", "confirm", "--request", p + ".request", "--response", p + ".response", "--out",
           p + ".confirmation"});
    step(agent, {"pair-receipt", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request", p + ".request",
                 "--response", p + ".response", "--confirmation", p + ".confirmation", "--out", p + ".receipt"},
         env_);
    const std::string out = admin({"pairing", "complete", "--request", p + ".request", "--response", p + ".response",
                                   "--confirmation", p + ".confirmation", "--receipt", p + ".receipt"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("instance=(\\S+)"))) fail("pairing complete: " + out);

    Device d{subject, m[1].str(), subject + "-route", nullptr};
    Words serve{"--bundle", p + ".bundle", "--secrets", p + ".secrets", "--admin-bundle", path("admin.bundle"),
                "--relay",  relay_->URL(), "--route",   d.route,         "--token-file",   token_file_,
                "--relay-ca", relay_->CAFile()};
    if (!multiplex) serve.push_back("--no-multiplex");
    auto started = testagent::AgentProcess::Start(serve);
    if (!started) fail("start agent: " + started.error().Text());
    d.agent = std::move(*started);
    if (!d.agent->Next("joining")) fail("the test Agent for " + subject + " never joined the relay");
    devices_.push_back(std::move(d));
    writeDesktopConfig();
  }

  Words execWords(const std::string& subject) const {
    return {e2e::BrantelBinary(), "exec", subject, "--", "true"};
  }
  const e2e::Environment& env() const { return env_; }
  std::string path(const std::string& name) const { return home_.Path() + "/" + name; }
  const std::string& home() const { return home_.Path(); }
  std::string stageTrace() const { return path("stages.jsonl"); }
  const Device& device(const std::string& subject) const {
    for (const auto& d : devices_)
      if (d.subject == subject) return d;
    fail("no device " + subject);
  }

  // Relay sessions the broker (the relay's "admin") has opened on a route.
  size_t adminJoins(const Device& d) const { return bench::RelayJoins(*relay_, "admin", d.route); }
  // Waits (up to 5 s) until the device's Agent waits at the relay: it has
  // joined once more than the admin side, so a fresh opening does not also
  // time the Agent's own rejoining.
  void waitForAgent(const Device& d) const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (bench::RelayJoins(*relay_, "agent", d.route) <= adminJoins(d) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  }
  // The broker's count of pooled parents ("core status"), or -1.
  long pooledParents() const {
    e2e::RunResult r = e2e::RunBrantel({"core", "status"}, env_);
    std::smatch m;
    if (r.exitCode != 0 || !std::regex_search(r.out, m, std::regex(": (\\d+) cached"))) return -1;
    return std::stol(m[1].str());
  }

 private:
  std::string admin(Words words) {
    words.insert(words.begin() + 2, {"--state", path("admin/state.json"), "--key-dir", path("admin/keys"),
                                     "--key-store", "file"});
    return step(e2e::BrantelBinary(), words, env_);
  }

  void writeDesktopConfig() {
    nlohmann::ordered_json connections = nlohmann::ordered_json::array();
    for (const auto& d : devices_)
      connections.push_back({{"subject", d.subject},
                             {"instance", d.instance},
                             {"relay_url", relay_->URL()},
                             {"route", d.route},
                             {"token_file", token_file_},
                             {"relay_ca", relay_->CAFile()}});
    nlohmann::ordered_json config = {{"transport_mode", "relay-only"},
                                     {"state_path", path("admin/state.json")},
                                     {"key_dir", path("admin/keys")},
                                     {"key_store", "file"},
                                     {"connections", connections}};
    home_.WriteFile(".config/brantel/desktop/config.json", config.dump());
  }

  e2e::TempHome home_;
  e2e::Environment env_;
  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::string token_file_;
  std::vector<Device> devices_;
};

struct Side {
  std::vector<double> wall_ms, cpu_ms;
  long peak_rss_kib = 0;
  void add(const Sample& s) {
    wall_ms.push_back(s.wall_ms);
    cpu_ms.push_back(s.cpu_ms);
    peak_rss_kib = std::max(peak_rss_kib, s.peak_rss_kib);
  }
};

// One stage of the breakdown: its process ("command" or "broker"), name,
// and per run its start (from the spawn) and duration, in ms.
struct Stage {
  std::string process, name;
  std::vector<double> start_ms, duration_ms;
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
  Words ssh;  // ends with the target
};

Words sshWords(const Words& base, const Words& options) {
  Words w(base.begin(), base.end() - 1);
  w.insert(w.end(), options.begin(), options.end());
  w.push_back(base.back());
  w.push_back("true");
  return w;
}

// The stage breakdown of the measured runs from the case's trace file.
std::vector<Stage> stageBreakdown(const std::string& trace_path, const std::vector<Sample>& runs, pid_t broker) {
  struct Line {
    pid_t pid;
    std::string stage;
    int64_t start, end;
  };
  std::vector<Line> lines;
  std::istringstream in(readFile(trace_path));
  for (std::string text; std::getline(in, text);) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    lines.push_back({j.value("pid", -1), j.value("stage", ""), j.value("start_ns", int64_t{0}),
                     j.value("end_ns", int64_t{0})});
  }
  auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  std::vector<Stage> stages;
  auto add = [&](const std::string& process, const std::string& name, int64_t spawn, int64_t start, int64_t end) {
    auto it = std::find_if(stages.begin(), stages.end(),
                           [&](const Stage& s) { return s.process == process && s.name == name; });
    if (it == stages.end()) it = stages.insert(stages.end(), Stage{process, name, {}, {}});
    it->start_ms.push_back(static_cast<double>(start - spawn) / 1e6);
    it->duration_ms.push_back(static_cast<double>(end - start) / 1e6);
  };
  for (const Sample& run : runs) {
    const int64_t spawn = ns(run.spawned), reap = ns(run.reaped);
    std::map<std::string, int> seen;
    for (const Line& l : lines) {
      std::string process;
      if (l.pid == run.pid) process = "command";
      else if (l.pid == broker && l.start >= spawn && l.end <= reap) process = "broker";
      else continue;
      const int n = ++seen[process + "/" + l.stage];
      const std::string name = n == 1 ? l.stage : l.stage + "#" + std::to_string(n);
      add(process, name, spawn, l.start, l.end);
      if (process == "command" && l.stage == "command") {
        add("command", "process-start", spawn, spawn, l.start);
        add("command", "exit", spawn, l.end, reap);
      }
    }
  }
  std::sort(stages.begin(), stages.end(), [](const Stage& a, const Stage& b) {
    return bench::Summarize(a.start_ms).median < bench::Summarize(b.start_ms).median;
  });
  return stages;
}

CaseResult runCase(const std::string& name, BrantelFixture& fx, const Options& opt) {
  CaseResult result;
  result.name = name;
  result.have_ssh = !opt.ssh.empty();
  const bool pooled = name == "pooled";
  const Device& device = fx.device(pooled ? "bench-pooled" : "bench-fresh");
  const Words brantel = fx.execWords(device.subject);
  const std::string control_path = fx.path("ssh-cm-%C");
  const Words ssh = !result.have_ssh ? Words{}
                    : pooled ? sshWords(opt.ssh, {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path,
                                                  "-o", "ControlPersist=300"})
                             : sshWords(opt.ssh, {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
  const std::string brantel_err = fx.path(name + "-brantel.err"), ssh_err = fx.path(name + "-ssh.err");

  // A fresh opening waits for the Agent to be back at the relay first; a
  // run that opened no relay session (it reused a parent) needs no wait.
  bool opened_session = true;
  auto oneBrantel = [&](Side* side) {
    if (opened_session) fx.waitForAgent(device);
    const size_t before = fx.adminJoins(device);
    const Sample s = runTimed(brantel, fx.env(), brantel_err);
    mustSucceed(s, brantel, brantel_err);
    const size_t opened = fx.adminJoins(device) - before;
    opened_session = opened > 0;
    if (side) {
      side->add(s);
      result.brantel_samples.push_back(s);
      result.relay_sessions += opened;
    }
  };
  auto oneSSH = [&](Side* side) {
    if (!result.have_ssh) return;
    const Sample s = runTimed(ssh, fx.env(), ssh_err);
    mustSucceed(s, ssh, ssh_err);
    if (side) side->add(s);
  };

  // The ssh master process ends with the case, also when a run fails.
  struct MasterStop {
    Words words;
    e2e::Environment env;
    std::string err;
    ~MasterStop() {
      if (words.empty()) return;
      try {
        (void)runTimed(words, env, err, 30s);
      } catch (const std::exception&) {
      }
    }
  } master_stop;
  if (pooled && result.have_ssh) {
    master_stop.words.assign(opt.ssh.begin(), opt.ssh.end() - 1);
    master_stop.words.insert(master_stop.words.end(),
                             {"-o", "ControlPath=" + control_path, "-O", "exit", opt.ssh.back()});
    master_stop.env = fx.env();
    master_stop.err = ssh_err;
  }

  for (int i = 0; i < opt.warmup; i++) {
    oneBrantel(nullptr);
    oneSSH(nullptr);
  }
  if (pooled && result.have_ssh) {
    Words check(opt.ssh.begin(), opt.ssh.end() - 1);
    check.insert(check.end(), {"-o", "ControlPath=" + control_path, "-O", "check", opt.ssh.back()});
    mustSucceed(runTimed(check, fx.env(), ssh_err), check, ssh_err);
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
    result.pooled_parents = fx.pooledParents();
    // Pooled means: the broker holds a parent and opened no relay session
    // during the measured runs.
    result.pooled = result.relay_sessions == 0 && result.pooled_parents >= 1;
    if (!*result.pooled) result.note = "not pooled in this build";
  } else if (result.relay_sessions < static_cast<size_t>(opt.runs)) {
    result.note = "not fresh: " + std::to_string(result.relay_sessions) + " relay sessions for " +
                  std::to_string(opt.runs) + " runs";
  }
  const pid_t broker = findBroker(fx.home());
  if (broker > 0) result.broker_rss_kib = peakRSS(broker);
  result.stages = stageBreakdown(fx.stageTrace(), result.brantel_samples, broker);
  const std::string audit = readFile(fx.path("admin/audit.jsonl"));
  result.audit_lines = static_cast<size_t>(std::count(audit.begin(), audit.end(), '\n'));
  return result;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }
// Microsecond resolution is all a process's wall time can carry.
double round3(double v) { return std::round(v * 1000) / 1000; }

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
                                    {"median_ms", round3(s.median)},
                                    {"p90_ms", round3(s.p90)},
                                    {"min_ms", round3(s.min)},
                                    {"max_ms", round3(s.max)},
                                    {"mad_ms", round3(s.mad)},
                                    {"cpu_median_ms", round3(bench::Summarize(side.cpu_ms).median)},
                                    {"peak_rss_kib", side.peak_rss_kib}};
    };
    nlohmann::ordered_json j = {{"name", "exec/" + r.name}, {"brantel", side(r.brantel)}};
    const auto b = bench::Summarize(r.brantel.wall_ms);
    const auto s = bench::Summarize(r.ssh.wall_ms);
    if (r.have_ssh) {
      j["ssh"] = side(r.ssh);
      j["ratio_median"] = round3(ratio(b.median, s.median));
      j["ratio_p90"] = round3(ratio(b.p90, s.p90));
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
    j["brantel_first_fifth_median_ms"] = round3(fifthMedian(r.brantel.wall_ms, false));
    j["brantel_last_fifth_median_ms"] = round3(fifthMedian(r.brantel.wall_ms, true));
    j["audit_lines"] = r.audit_lines;
    if (r.broker_rss_kib > 0) j["broker_peak_rss_kib"] = r.broker_rss_kib;
    if (!r.note.empty()) j["note"] = r.note;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }

  for (const auto& r : results) {
    std::printf("stages of one %s exec (median over %zu runs; ms from the spawn; nested stages overlap)\n",
                r.name.c_str(), r.brantel_samples.size());
    std::printf("  %-8s %-28s %9s %9s %5s\n", "process", "stage", "start", "duration", "runs");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Stage& st : r.stages) {
      const double start = bench::Summarize(st.start_ms).median, duration = bench::Summarize(st.duration_ms).median;
      std::printf("  %-8s %-28s %9.3f %9.3f %5zu\n", st.process.c_str(), st.name.c_str(), start, duration,
                  st.duration_ms.size());
      list.push_back({{"process", st.process},
                      {"stage", st.name},
                      {"start_ms", round3(start)},
                      {"duration_ms", round3(duration)},
                      {"runs", st.duration_ms.size()}});
    }
    nlohmann::ordered_json j = {{"name", "exec-stages/" + r.name}, {"stages", list}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--runs") opt.runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--warmup") opt.warmup = std::max(1, std::atoi(value().c_str()));
    else if (a == "--cases") {
      opt.cases.clear();
      std::stringstream in(value());
      for (std::string c; std::getline(in, c, ',');) {
        if (c != "fresh" && c != "pooled") fail("unknown case " + c);
        opt.cases.push_back(c);
      }
    } else if (a == "--") {
      opt.ssh.assign(argv + i + 1, argv + argc);
      if (opt.ssh.size() < 2) fail("the ssh words need the program and the target");
      break;
    } else fail("unknown argument " + a);
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options opt = parse(argc, argv);
    std::vector<CaseResult> results;
    for (const auto& c : opt.cases) {
      BrantelFixture fx;
      fx.addDevice(c == "pooled" ? "bench-pooled" : "bench-fresh", /*multiplex=*/c == "pooled");
      results.push_back(runCase(c, fx, opt));
    }
    report(results, opt.runs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec_bench: %s\n", e.what());
    return 1;
  }
}
