// The system ssh client through brantel's managed OpenSSH configuration
// against plain ssh to the same loopback sshd, side by side in one run.
//
//   native_ssh_bench --sshd DIR --sshd-port PORT [--runs N] [--warmup N]
//                    [--cases fresh,master]
//
// The brantel side: a private home with an Admin identity and one device
// paired with the test Agent program behind the local test relay, its
// Owner access on with the SSH name "bench", the Agent's 127.0.0.1:22
// connected to the private sshd (bench/loopback_sshd.sh), an ssh-agent
// holding the test key, and `brantel ssh-config --install`. Each sample is
// one whole `ssh -F MANAGED bench true` process (the managed file is named
// with -F, and the host key pinned under the device's alias with
// -o UserKnownHostsFile, because the client reads ~/.ssh from the
// account's home in the user database, not from $HOME).
//
//   fresh   a new master each run: the host block's master (ControlMaster
//           auto, ControlPersist) starts the ssh-proxy, which opens a
//           forward through the Core broker, and the handshake runs through
//           it; after each run the master is ended (ssh -O exit, not
//           timed). Against ssh -o ControlMaster=no -o ControlPath=none: a
//           full handshake per run.
//   master  over a live master: the same command while the first run's
//           master keeps running. Against ssh over a ControlMaster
//           connection of its own (ControlMaster=auto, ControlPersist, a
//           private ControlPath).
//
// Runs alternate between the two tools, in alternating order. Median and
// p90 of the wall times and their ratio brantel/ssh; the client's CPU
// (with its own children); then the stage breakdown of the fresh runs:
// the Core broker's stages and those of the ssh-proxy ("proxy") inside
// each run's time.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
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
using bench::Fail;
using bench::Sample;
using bench::Words;

constexpr char kName[] = "bench";

struct Options {
  int runs = 20, warmup = 2;
  std::vector<std::string> cases{"fresh", "master"};
  bench::LoopbackSSH ssh;
};

struct Side {
  std::vector<double> wall_ms, cpu_ms;
  void add(const Sample& s) {
    wall_ms.push_back(s.wall_ms);
    cpu_ms.push_back(s.cpu_ms);
  }
};

struct CaseResult {
  std::string name;
  Side brantel, ssh;
  std::vector<Sample> samples;
  std::vector<bench::Stage> stages;
};

// The ssh-agent of the run, ended with it.
class SSHAgent {
 public:
  SSHAgent(const std::string& socket, const std::string& key, const e2e::Environment& env) {
    const std::string out = bench::Step("/usr/bin/ssh-agent", {"-s", "-a", socket}, env);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("SSH_AGENT_PID=([0-9]+)"))) Fail("ssh-agent: " + out);
    pid_ = std::stoi(m[1].str());
    e2e::Environment with = env;
    with["SSH_AUTH_SOCK"] = socket;
    bench::Step("/usr/bin/ssh-add", {"-q", key}, with);
  }
  ~SSHAgent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
};

CaseResult runCase(const std::string& name, BrantelFixture& fx, const Options& opt) {
  CaseResult r;
  r.name = name;
  const bool fresh = name == "fresh";
  const std::string managed = fx.Home() + "/.ssh/brantel/config";
  const Words client{"ssh", "-F", managed, "-o", "UserKnownHostsFile=" + fx.Path("known_hosts")};
  Words brantel = client;
  brantel.insert(brantel.end(), {kName, "true"});
  Words exit_master = client;
  exit_master.insert(exit_master.end(), {"-O", "exit", kName});
  Words ssh{"ssh"};
  const Words so = opt.ssh.Options();
  ssh.insert(ssh.end(), so.begin(), so.end());
  const std::string control_path = fx.Path("ssh-cm-%C");
  const Words sharing = fresh ? Words{"-o", "ControlMaster=no", "-o", "ControlPath=none"}
                              : Words{"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path, "-o",
                                      "ControlPersist=300"};
  ssh.insert(ssh.end(), sharing.begin(), sharing.end());
  Words ssh_exit = ssh;
  ssh.insert(ssh.end(), {opt.ssh.Target(), "true"});
  ssh_exit.insert(ssh_exit.end(), {"-O", "exit", opt.ssh.Target()});
  const std::string err = fx.Path(name + ".err"), exit_err = fx.Path(name + "-exit.err");

  // The masters of both sides end with the case, also when a run fails.
  struct MasterStop {
    const BrantelFixture& fx;
    std::vector<Words> words;
    std::string err;
    ~MasterStop() {
      for (const auto& w : words) try {
          (void)bench::RunTimed(w, fx.Env(), err, 30s);
        } catch (const std::exception&) {
        }
    }
  } stop{fx, {exit_master}, exit_err};
  if (!fresh) stop.words.push_back(ssh_exit);

  auto oneBrantel = [&](bool measured) {
    const Sample s = bench::RunTimed(brantel, fx.Env(), err);
    bench::MustSucceed(s, brantel, err);
    if (fresh) (void)bench::RunTimed(exit_master, fx.Env(), exit_err);
    if (!measured) return;
    r.brantel.add(s);
    r.samples.push_back(s);
  };
  auto oneSSH = [&](bool measured) {
    const Sample s = bench::RunTimed(ssh, fx.Env(), err);
    bench::MustSucceed(s, ssh, err);
    if (measured) r.ssh.add(s);
  };
  bench::Interleave(opt.warmup, opt.runs, oneBrantel, oneSSH);
  r.stages = bench::StageBreakdown(fx.StageTrace(), r.samples, bench::FindBroker(fx.Home()), "proxy");
  return r;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void report(const std::vector<CaseResult>& results, int runs) {
  std::printf("ssh %s true through the managed configuration against plain ssh ... true, %d interleaved runs per "
              "tool and case (ms)\n",
              kName, runs);
  std::printf("%-8s %10s %10s %10s %10s %8s %8s %12s %12s\n", "case", "brantel", "brantel", "ssh", "ssh", "ratio",
              "ratio", "brantel CPU", "ssh CPU");
  std::printf("%-8s %10s %10s %10s %10s %8s %8s %12s %12s\n", "", "median", "p90", "median", "p90", "median", "p90",
              "median", "median");
  for (const auto& r : results) {
    const auto b = bench::Summarize(r.brantel.wall_ms), s = bench::Summarize(r.ssh.wall_ms);
    std::printf("%-8s %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f %12.2f %12.2f\n", r.name.c_str(), b.median, b.p90,
                s.median, s.p90, ratio(b.median, s.median), ratio(b.p90, s.p90),
                bench::Summarize(r.brantel.cpu_ms).median, bench::Summarize(r.ssh.cpu_ms).median);
  }
  for (const auto& r : results) {
    auto side = [](const Side& side) {
      const auto s = bench::Summarize(side.wall_ms);
      return nlohmann::ordered_json{{"n", s.n},
                                    {"median_ms", bench::Round3(s.median)},
                                    {"p90_ms", bench::Round3(s.p90)},
                                    {"min_ms", bench::Round3(s.min)},
                                    {"max_ms", bench::Round3(s.max)},
                                    {"cpu_median_ms", bench::Round3(bench::Summarize(side.cpu_ms).median)}};
    };
    const auto b = bench::Summarize(r.brantel.wall_ms), s = bench::Summarize(r.ssh.wall_ms);
    nlohmann::ordered_json j = {{"name", "native-ssh/" + r.name},
                                {"brantel", side(r.brantel)},
                                {"ssh", side(r.ssh)},
                                {"ratio_median", bench::Round3(ratio(b.median, s.median))},
                                {"ratio_p90", bench::Round3(ratio(b.p90, s.p90))}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  for (const auto& r : results)
    bench::PrintStages("stages of one " + r.name + " run (median over " + std::to_string(r.samples.size()) +
                           " runs; ms from the spawn of ssh; nested stages overlap)",
                       "native-ssh-stages/" + r.name, r.stages);
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.RunsAndWarmup(opt.runs, opt.warmup, 0) || flags.Sshd(opt.ssh.dir, opt.ssh.port)) continue;
    if (flags.Is("--cases")) opt.cases = bench::List(flags.Value(), {"fresh", "master"});
    else flags.Unknown();
  }
  if (!opt.ssh.Present() || opt.ssh.port.empty()) Fail("--sshd DIR and --sshd-port PORT are needed");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options opt = parse(argc, argv);
    BrantelFixture fx;
    bench::Device& d = fx.AddDevice(
        "bench-ssh", {"--tcp-target", "127.0.0.1:22"},
        {"--tcp-target", "127.0.0.1:22", "--tcp-dial", "127.0.0.1:22=127.0.0.1:" + opt.ssh.port});
    d.connection_extra = {{"owner_enabled", true}, {"owner_host_alias", "bench-box"},
                          {"owner_ssh_user", opt.ssh.User()}};
    fx.WriteDesktopConfig({{"native_ssh_aliases", {{d.instance, {{"current", kName}}}}}});
    fx.Env()["SSH_AUTH_SOCK"] = fx.Path("agent.sock");
    SSHAgent agent(fx.Path("agent.sock"), opt.ssh.dir + "/user_key", fx.Env());
    {
      std::ofstream(fx.Path("known_hosts")) << "bench-box " << bench::ReadFile(opt.ssh.dir + "/host_key.pub");
    }
    bench::Step(e2e::BrantelBinary(), {"ssh-config", "--install"}, fx.Env());
    std::vector<CaseResult> results;
    for (const auto& c : opt.cases) results.push_back(runCase(c, fx, opt));
    report(results, opt.runs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native_ssh_bench: %s\n", e.what());
    return 1;
  }
}
