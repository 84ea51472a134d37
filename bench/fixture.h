// The brantel side of the benchmarks that run the real executable: timed
// processes, setup steps, and a private home with an Admin identity, the
// local test relay and test Agent programs paired through the artifact
// exchange, named in a desktop configuration (relay only); the Node relay
// unless a benchmark asks for the fast one. Every brantel
// process of the home, the Core broker included, writes its stage trace
// (BRANTEL_STAGE_TRACE) to one file, which stageBreakdown reads.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/helpers.h"
#include "internal/platform/process.h"
#include "tests/e2e/run.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::bench {

[[noreturn]] void Fail(const std::string& what);

std::string ReadFile(const std::string& path);

// One reaped process.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;  // user and system time of the process itself
  long peak_rss_kib = 0;
  platform::ExitStatus status;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point spawned, reaped;
};

// Spawns argv with env, input from /dev/null (or the file `in_path`),
// standard output to /dev/null and standard error to `err_path`
// (truncated), and reaps it. A run longer than `timeout` is killed and
// fails.
Sample RunTimed(const Words& argv, const e2e::Environment& env, const std::string& err_path,
                std::chrono::seconds timeout = std::chrono::seconds(120), const std::string& in_path = "");
// Fails with the command and its standard error unless it exited 0.
void MustSucceed(const Sample& s, const Words& argv, const std::string& err_path);
// Starts argv in the background with env, input from /dev/null, standard
// output and error to files (truncated).
platform::Process StartProcess(const Words& argv, const e2e::Environment& env, const std::string& out_path,
                               const std::string& err_path);
// Ends a background process: SIGTERM, SIGKILL after `grace`; reaps it.
platform::ExitStatus StopProcess(platform::Process& process, std::chrono::seconds grace = std::chrono::seconds(10));
// Runs its words (an ssh master's "-O exit") when it goes out of scope, also
// when a step failed; nothing when they are empty. Failures are ignored.
struct RunOnExit {
  Words words;
  e2e::Environment env;
  std::string err_path;
  ~RunOnExit();
};
// A setup step: runs to completion and must exit 0; returns its output.
std::string Step(const std::string& program, const Words& args, const e2e::Environment& env);

// The pid of the Core broker serving a socket under `home`, or -1.
pid_t FindBroker(const std::string& home);
// The peak resident set of a live process (VmHWM), in KiB, or 0.
long PeakRSS(pid_t pid);
// The CPU time (user and system) a live process has used so far, in ms.
double ProcessCPUMillis(pid_t pid);

// The private loopback sshd of bench/loopback_sshd.sh: its directory (the
// user key "user_key", the host key "host_key.pub", "known_hosts") and
// port; the current account logs in.
struct LoopbackSSH {
  std::string dir, port;
  bool Present() const { return !dir.empty(); }
  // Ends the run when only one of --sshd and --sshd-port was given.
  void RequireBoth() const;
  std::string User() const;
  std::string Target() const { return User() + "@127.0.0.1"; }
  // The client options that reach it: no user configuration, the test
  // key, batch mode, a private known_hosts; scp spells the port -P.
  Words Options(bool scp = false) const;
};

struct Device {
  std::string subject, instance, route;
  std::unique_ptr<testagent::AgentProcess> agent;
  // More fields of its desktop connection record.
  nlohmann::ordered_json connection_extra = nlohmann::ordered_json::object();
};

class BrantelFixture {
 public:
  // `relay`: which test relay carries the devices' sessions.
  explicit BrantelFixture(testpeers::RelayKind relay = testpeers::RelayKind::Node);
  // Stops the broker, then the Agents and the relay.
  ~BrantelFixture();

  // Pairs a new test Agent identity with the pair-respond switches
  // `grants` and starts it on its own relay route with the serve switches
  // `serve`; the desktop configuration is written again.
  Device& AddDevice(const std::string& subject, const Words& grants, const Words& serve);
  // Top-level fields merged into the desktop configuration, and each
  // device's `connection_extra`, take effect here.
  void WriteDesktopConfig(const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  const e2e::Environment& Env() const { return env_; }
  e2e::Environment& Env() { return env_; }
  std::string Path(const std::string& name) const { return home_.Path() + "/" + name; }
  const std::string& Home() const { return home_.Path(); }
  std::string StageTrace() const { return Path("stages.jsonl"); }
  // Lines in the Admin's current audit log file: each append checks the
  // log it joins, so two homes compared side by side need logs of one length.
  size_t AuditLines() const {
    const std::string audit = ReadFile(Path("admin/audit.jsonl"));
    return static_cast<size_t>(std::count(audit.begin(), audit.end(), '\n'));
  }
  const testpeers::RelayProcess& Relay() const { return *relay_; }
  const std::string& TokenFile() const { return token_file_; }
  const Device& Get(const std::string& subject) const;
  // The Admin's own state and file key store, as flags.
  Words AdminFlags() const;
  // The explicit relay settings that reach `d` without the broker.
  Words RelayFlags(const Device& d) const;
  // brantel with the Admin's flags after the sub-command word; must exit 0.
  std::string Admin(Words words) const;

 private:
  e2e::TempHome home_;
  e2e::Environment env_;
  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::string token_file_;
  std::vector<Device> devices_;
  nlohmann::ordered_json config_extra_ = nlohmann::ordered_json::object();
};

// One stage of a breakdown: its process ("command" or "broker"), name,
// and per run its start (from the spawn) and duration, in ms.
struct Stage {
  std::string process, name;
  std::vector<double> start_ms, duration_ms;
};

// The stages of the measured runs from a trace file: each run's own
// stages and the broker's stages inside the run's time, as offsets from
// the spawn (a stage seen twice in one process is numbered), plus
// "process-start" (spawn to the command's main) and "exit" (main's end to
// reaping); sorted by median start. With `others`, the stages of any other
// process inside the run's time go under that name (a process the command
// starts, like an ssh ProxyCommand).
std::vector<Stage> StageBreakdown(const std::string& trace_path, const std::vector<Sample>& runs, pid_t broker,
                                  const std::string& others = "");
// Prints a breakdown as a table under `title` and one JSON line named
// `name`.
void PrintStages(const std::string& title, const std::string& name, const std::vector<Stage>& stages);

// `warmup` unmeasured rounds of both tools, then `runs` measured ones in
// alternating order, so that machine noise hits both; each is called with
// whether its run is measured.
void Interleave(int warmup, int runs, const std::function<void(bool)>& first, const std::function<void(bool)>& second);

// The comma-separated words of a flag's value, each one of `allowed`.
Words List(const std::string& value, const Words& allowed);

// Microsecond resolution is all a process's wall time can carry.
double Round3(double v);

}  // namespace brantel::bench
