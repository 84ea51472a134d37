/*
 * Spawns and times brantel and its helper programs, reads live process figures from /proc, and
 * builds a benchmark home around BrantelFixture. The constructor starts the relay, writes its
 * token and creates and exports the Admin identity. AddDevice then runs the five-step artifact
 * exchange between the test Agent program and the Admin, starts the Agent on its route, and
 * rewrites the desktop configuration from every device so far. StageBreakdown joins the shared
 * stage-trace file with the spawn and reap instants that RunTimed stores in each Sample, and
 * PrintStages reports their medians.
 */
#include "bench/fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "bench/helpers.h"
#include "internal/base/context.h"

namespace brantel::bench {

using namespace std::chrono_literals;

// Every error in this file leaves through this throw; the header declares it [[noreturn]], which
// lets Get end without a return.
void Fail(const std::string& what) { throw Failure(what); }

void LoopbackSSH::RequireBoth() const {
  // Present() tests only dir, so this fails when exactly one of the two is set, e.g. a dir with an
  // empty port.
  if (Present() != !port.empty()) Fail("--sshd and --sshd-port go together");
}

// A process's file under /proc can fail to read once the process is gone
// (ESRCH), which the stream reports by throwing: that reads as empty.
std::string ReadFile(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened also reads as empty here, since the iterators see end of stream
    // at once.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

namespace {

platform::Command commandOf(const Words& argv, const e2e::Environment& env, const std::string& out_path,
                            const std::string& err_path) {
  // Shared by RunTimed and StartProcess; argv must be non-empty, its first word becoming the
  // program looked up on PATH and the rest its arguments.
  platform::Command command;
  command.Program = argv[0];
  command.Args.assign(argv.begin() + 1, argv.end());
  command.SearchPath = true;
  command.Env.emplace();
  for (const auto& [k, v] : env) command.Env->push_back(k + "=" + v);
  command.Stdin = platform::Stdio::Null();
  // An empty out_path sends standard output to null, which is what RunTimed always passes; both
  // output files are created owner-only (0600) and truncated.
  command.Stdout = out_path.empty() ? platform::Stdio::Null()
                                    : platform::Stdio::File(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  command.Stderr = platform::Stdio::File(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return command;
}

}  // namespace

Sample RunTimed(const Words& argv, const e2e::Environment& env, const std::string& err_path,
                std::chrono::seconds timeout, const std::string& in_path) {
  platform::Command command = commandOf(argv, env, "", err_path);
  // The file replaces the null input only when a path is given, opened read-only.
  if (!in_path.empty()) command.Stdin = platform::Stdio::File(in_path, O_RDONLY, 0);

  // A hung run is killed when the context ends; the waiting itself blocks
  // in the kernel, so that no polling interval lands in the measurement.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  // The clock starts just before the spawn so wall_ms includes process creation; the same instant
  // becomes `spawned`, the zero that StageBreakdown measures stage starts from.
  const auto start = std::chrono::steady_clock::now();
  auto process = platform::Process::Start(command);
  if (!process) Fail("spawn " + argv[0] + ": " + process.error().Text());
  const pid_t pid = process->Pid();
  auto status = process->Wait(ctx);
  Sample s;
  // The reap time is taken as soon as Wait returns, before any error checks, so they stay out of
  // the measurement.
  s.reaped = std::chrono::steady_clock::now();
  s.wall_ms = Millis(s.reaped - start).count();
  s.spawned = start;
  s.pid = pid;
  cancel();
  if (!status) Fail("wait " + argv[0] + ": " + status.error().Text());
  // A run ended by the timeout fails even though a status came back, e.g. with the default timeout
  // the message ends "ran longer than 120 s".
  if (status->KilledOnContextEnd) Fail(argv[0] + " ran longer than " + std::to_string(timeout.count()) + " s");
  s.peak_rss_kib = status->MaxRssKib;
  // CPU time is kept as fractional milliseconds, so 1.5 ms stays 1.5 rather than rounding.
  s.cpu_ms = std::chrono::duration<double, std::milli>(status->CpuTime).count();
  s.status = *status;
  return s;
}

void MustSucceed(const Sample& s, const Words& argv, const std::string& err_path) {
  if (s.status.Success()) return;
  std::string words;
  // Joins argv with single spaces and no leading separator; the message then carries exit code,
  // signal and the whole standard error file.
  for (const auto& w : argv) words += (words.empty() ? "" : " ") + w;
  Fail(words + " failed (exit " + std::to_string(s.status.Code) + ", signal " + std::to_string(s.status.Signal) +
       "): " + ReadFile(err_path));
}

platform::Process StartProcess(const Words& argv, const e2e::Environment& env, const std::string& out_path,
                               const std::string& err_path) {
  auto process = platform::Process::Start(commandOf(argv, env, out_path, err_path));
  if (!process) Fail("spawn " + argv[0] + ": " + process.error().Text());
  return std::move(*process);
}

platform::ExitStatus StopProcess(platform::Process& process, std::chrono::seconds grace) {
  (void)process.Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), grace);
  auto status = process.Wait(ctx);
  cancel();
  if (!status) Fail("wait: " + status.error().Text());
  return *status;
}

// The account name of the real uid, the account the loopback sshd lets in.
std::string LoopbackSSH::User() const { return ::getpwuid(::getuid())->pw_name; }

Words LoopbackSSH::Options(bool scp) const {
  // ssh takes the port as -p and scp as -P; "-F /dev/null" keeps any user configuration out, and
  // known_hosts is the private one in dir.
  return {"-F", "/dev/null", "-i", dir + "/user_key", scp ? "-P" : "-p", port, "-o", "BatchMode=yes", "-o",
          "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + dir + "/known_hosts", "-o", "LogLevel=ERROR"};
}

std::string Step(const std::string& program, const Words& args, const e2e::Environment& env) {
  e2e::RunOptions options;
  options.env = env;
  // A spawn error and a nonzero exit both fail; the exit message appends standard error, then
  // standard output.
  e2e::RunResult r = e2e::RunProgram(program, args, options);
  if (!r.spawnError.empty()) Fail(r.spawnError);
  if (r.exitCode != 0) {
    std::string words = program;
    for (const auto& a : args) words += " " + a;
    Fail(words + " exited " + std::to_string(r.exitCode) + ": " + r.err + r.out);
  }
  return r.out;
}

RunOnExit::~RunOnExit() {
  // Empty words mean nothing to run, so a default RunOnExit does nothing at scope end.
  if (words.empty()) return;
  // Any exception is swallowed because a destructor throwing while an earlier failure unwinds
  // would terminate the program; the 30 s timeout bounds how long cleanup can take.
  try {
    (void)RunTimed(words, env, err_path, std::chrono::seconds(30));
  } catch (const std::exception&) {
  }
}

// Found by its command line ("core serve SOCKET").
pid_t FindBroker(const std::string& home) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are process directories; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    // cmdline separates arguments with NUL, so the 12-byte needle (its length given explicitly to
    // keep the NULs) matches "core" and "serve" as whole arguments followed by one that starts
    // with home and a slash. The first match in directory order wins.
    if (cmdline.find(std::string("\0core\0serve\0", 12) + home + "/", 0) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

long PeakRSS(pid_t pid) {
  // A process that is gone yields empty text and so 0.
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

double ProcessCPUMillis(pid_t pid) {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or ')', so the last ')' marks its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips ") ", making the first token field 3; the loop reads through field 15 and sums
  // 14 (user ticks) and 15 (system ticks).
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
    if (i >= 14) ticks += std::atof(field.c_str());
  // Ticks become ms through the clock-tick rate: at 100 ticks per second, 250 ticks give 2500 ms.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

BrantelFixture::BrantelFixture(testpeers::RelayKind relay_kind) {
  // The home's environment is copied first and then given the trace path, so every brantel process
  // started with env_ writes to the one stages.jsonl.
  env_ = home_.Env();
  env_["BRANTEL_STAGE_TRACE"] = StageTrace();
  auto relay = testpeers::RelayProcess::Start({.kind = relay_kind});
  if (!relay) Fail("start relay: " + relay.error().Text());
  relay_ = std::move(*relay);
  token_file_ = home_.WriteFile("relay/token", relay_->Token() + "\n");
  // The identity must exist and be exported before any AddDevice, whose Agents are started with
  // admin.bundle.
  Admin({"identity", "init", "--subject", "bench-admin"});
  Admin({"identity", "export", "--out", Path("admin.bundle")});
}

BrantelFixture::~BrantelFixture() {
  (void)e2e::RunBrantel({"core", "stop"}, env_);
  for (auto& d : devices_) d.agent.reset();
}

Device& BrantelFixture::AddDevice(const std::string& subject, const Words& grants, const Words& serve) {
  const std::string agent = testagent::AgentProgram();
  const std::string p = Path(subject);
  Step(agent, {"generate", "--subject", subject, "--namespace", "default", "--bundle", p + ".bundle", "--secrets",
               p + ".secrets"},
       env_);
  // The exchange alternates between the Admin and the Agent (request, respond with `grants`
  // appended, confirm, receipt, complete); each step reads the files earlier steps wrote under p.
  Admin({"pairing", "request", "--agent-bundle", p + ".bundle", "--out", p + ".request"});
  Words respond{"pair-respond", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request", p + ".request",
                "--out", p + ".response"};
  respond.insert(respond.end(), grants.begin(), grants.end());
  Step(agent, respond, env_);
  Admin({"pairing", "confirm", "--request", p + ".request", "--response", p + ".response", "--out",
         p + ".confirmation"});
  Step(agent, {"pair-receipt", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request", p + ".request",
               "--response", p + ".response", "--confirmation", p + ".confirmation", "--out", p + ".receipt"},
       env_);
  const std::string out = Admin({"pairing", "complete", "--request", p + ".request", "--response", p + ".response",
                                 "--confirmation", p + ".confirmation", "--receipt", p + ".receipt"});
  std::smatch m;
  // The instance is the first run of non-space characters after "instance="; without it, the whole
  // output goes into the failure.
  if (!std::regex_search(out, m, std::regex("instance=(\\S+)"))) Fail("pairing complete: " + out);

  // Each device gets its own route from its subject, e.g. "phone" gets "phone-route".
  Device d{subject, m[1].str(), subject + "-route", nullptr, nlohmann::ordered_json::object()};
  Words args{"--bundle", p + ".bundle", "--secrets", p + ".secrets", "--admin-bundle", Path("admin.bundle"),
             "--relay",  relay_->URL(), "--route",   d.route,         "--token-file",   token_file_,
             "--relay-ca", relay_->CAFile()};
  args.insert(args.end(), serve.begin(), serve.end());
  auto started = testagent::AgentProcess::Start(args);
  if (!started) Fail("start agent: " + started.error().Text());
  d.agent = std::move(*started);
  // A failure here throws before the device is recorded in devices_.
  if (!d.agent->Next("joining")) Fail("the test Agent for " + subject + " never joined the relay");
  // The returned reference stays valid only until the next AddDevice, since push_back may
  // reallocate.
  devices_.push_back(std::move(d));
  // Passing the stored extra keeps the last WriteDesktopConfig settings in the rewritten file.
  WriteDesktopConfig(config_extra_);
  return devices_.back();
}

const Device& BrantelFixture::Get(const std::string& subject) const {
  // The first device with that subject is returned.
  for (const auto& d : devices_)
    if (d.subject == subject) return d;
  Fail("no device " + subject);
}

Words BrantelFixture::AdminFlags() const {
  return {"--state", Path("admin/state.json"), "--key-dir", Path("admin/keys"), "--key-store", "file"};
}

Words BrantelFixture::RelayFlags(const Device& d) const {
  return {"--relay", relay_->URL(), "--route", d.route, "--token-file", token_file_, "--relay-ca", relay_->CAFile()};
}

std::string BrantelFixture::Admin(Words words) const {
  const Words flags = AdminFlags();
  // The flags go after the first two words, e.g. {"pairing","request","--out",x} becomes
  // {"pairing","request","--state",…,"--out",x}; words needs at least two entries.
  words.insert(words.begin() + 2, flags.begin(), flags.end());
  return Step(e2e::BrantelBinary(), words, env_);
}

void BrantelFixture::WriteDesktopConfig(const nlohmann::ordered_json& extra) {
  // Stored so that later AddDevice calls write the same extra fields again.
  config_extra_ = extra;
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  for (const auto& d : devices_) {
    nlohmann::ordered_json c = {{"subject", d.subject},     {"instance", d.instance},
                                {"relay_url", relay_->URL()}, {"route", d.route},
                                {"token_file", token_file_}, {"relay_ca", relay_->CAFile()}};
    // connection_extra overwrites any default key of the same name.
    c.update(d.connection_extra);
    connections.push_back(c);
  }
  nlohmann::ordered_json config = {{"transport_mode", "relay-only"},
                                   {"state_path", Path("admin/state.json")},
                                   {"key_dir", Path("admin/keys")},
                                   {"key_store", "file"}};
  config.update(config_extra_);
  // Set after the merge, so `extra` can override every default but never the connection list.
  config["connections"] = connections;
  home_.WriteFile(".config/brantel/desktop/config.json", config.dump());
}

std::vector<Stage> StageBreakdown(const std::string& trace_path, const std::vector<Sample>& runs, pid_t broker,
                                  const std::string& others) {
  struct Line {
    pid_t pid;
    std::string stage;
    int64_t start, end;
  };
  std::vector<Line> lines;
  std::istringstream in(ReadFile(trace_path));
  for (std::string text; std::getline(in, text);) {
    // Parsed without exceptions: malformed lines are skipped, and missing fields default to pid -1
    // and times 0.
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
    // Stages keep first-seen order until the sort below.
    if (it == stages.end()) it = stages.insert(stages.end(), Stage{process, name, {}, {}});
    it->start_ms.push_back(static_cast<double>(start - spawn) / 1e6);
    it->duration_ms.push_back(static_cast<double>(end - start) / 1e6);
  };
  for (const Sample& run : runs) {
    // These are nanoseconds on the steady clock and are compared directly with start_ns and
    // end_ns, so the trace must use that same clock.
    const int64_t spawn = ns(run.spawned), reap = ns(run.reaped);
    std::map<std::string, int> seen;
    for (const Line& l : lines) {
      std::string process;
      // Lines of the run's own pid are always taken; any other line must lie wholly between spawn
      // and reap, then counts as broker, as `others` when given, or is dropped.
      if (l.pid == run.pid) process = "command";
      else if (l.start < spawn || l.end > reap) continue;
      else if (l.pid == broker) process = "broker";
      else if (!others.empty()) process = others;
      else continue;
      // Counted per run, process and stage, so a second "dial" in one run becomes "dial#2" and
      // lines up with the same name in other runs.
      const int n = ++seen[process + "/" + l.stage];
      const std::string name = n == 1 ? l.stage : l.stage + "#" + std::to_string(n);
      add(process, name, spawn, l.start, l.end);
      // The command's own "command" stage splits the rest of the run into process-start (spawn to
      // its start) and exit (its end to the reap).
      if (process == "command" && l.stage == "command") {
        add("command", "process-start", spawn, spawn, l.start);
        add("command", "exit", spawn, l.end, reap);
      }
    }
  }
  std::sort(stages.begin(), stages.end(), [](const Stage& a, const Stage& b) {
    // Summarize runs on each comparison; the order is by median start offset.
    return Summarize(a.start_ms).median < Summarize(b.start_ms).median;
  });
  return stages;
}

void PrintStages(const std::string& title, const std::string& name, const std::vector<Stage>& stages) {
  std::printf("%s\n", title.c_str());
  std::printf("  %-8s %-28s %9s %9s %5s\n", "process", "stage", "start", "duration", "runs");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Stage& st : stages) {
    const double start = Summarize(st.start_ms).median, duration = Summarize(st.duration_ms).median;
    std::printf("  %-8s %-28s %9.3f %9.3f %5zu\n", st.process.c_str(), st.name.c_str(), start, duration,
                st.duration_ms.size());
    list.push_back({{"process", st.process},
                    {"stage", st.name},
                    {"start_ms", Round3(start)},
                    {"duration_ms", Round3(duration)},
                    {"runs", st.duration_ms.size()}});
  }
  nlohmann::ordered_json j = {{"name", name}, {"stages", list}};
  // The replace handler keeps invalid UTF-8 in stage names from throwing during the dump.
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void Interleave(int warmup, int runs, const std::function<void(bool)>& first, const std::function<void(bool)>& second) {
  for (int i = 0; i < warmup; i++) {
    first(false);
    second(false);
  }
  for (int i = 0; i < runs; i++) {
    // Even rounds run first then second and odd rounds the reverse, e.g. runs=4 gives f s, s f, f
    // s, s f; each tool gets exactly `runs` measured calls.
    if (i % 2 == 0) {
      first(true);
      second(true);
    } else {
      second(true);
      first(true);
    }
  }
}

Words List(const std::string& value, const Words& allowed) {
  Words out;
  std::stringstream in(value);
  // An empty value gives an empty list, while "a,,b" yields an empty word that fails unless the
  // empty word is allowed.
  for (std::string c; std::getline(in, c, ',');) {
    if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) Fail("unknown value " + c);
    out.push_back(c);
  }
  return out;
}

// Rounds to three decimals, e.g. 1.23456 ms becomes 1.235.
double Round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace brantel::bench
