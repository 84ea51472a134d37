// Pieces the benchmark programs share: the spread of a set of samples,
// the test relay's count of joins and the reader of the command line.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/peers/relay/relay_process.h"

namespace brantel::bench {

using Millis = std::chrono::duration<double, std::milli>;
using Words = std::vector<std::string>;

// A benchmark's failed step; main prints it and exits 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Summary {
  size_t n = 0;
  double min = 0, p10 = 0, median = 0, p90 = 0, max = 0, mad = 0;
};

// Linear interpolation between the closest ranks; `sorted` ascending.
inline double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

// User and system time of this process so far, all threads.
inline double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

inline Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  s.min = v.front();
  s.max = v.back();
  s.p10 = Percentile(v, 0.10);
  s.median = Percentile(v, 0.50);
  s.p90 = Percentile(v, 0.90);
  std::vector<double> dev;
  for (double x : v) dev.push_back(std::abs(x - s.median));
  std::sort(dev.begin(), dev.end());
  s.mad = Percentile(dev, 0.50);
  return s;
}

// How many upgrade requests the relay has seen from `role`, on `route` when
// it is not empty. The relay also logs closes with a role and a route; only
// upgrades carry the request method.
inline size_t RelayJoins(const testpeers::RelayProcess& relay, const std::string& role,
                         const std::string& route = "") {
  size_t n = 0;
  for (const auto& line : relay.RequestLog()) {
    if (line.find("\"method\":") == std::string::npos) continue;
    if (line.find("\"role\":\"" + role + "\"") == std::string::npos) continue;
    if (!route.empty() && line.find("\"route\":\"" + route + "\"") == std::string::npos) continue;
    n++;
  }
  return n;
}

// Reads a benchmark's command line flag by flag; a flag's value is the
// word after it. A program's own flags go after the shared ones:
//   bench::Flags flags(argc, argv);
//   while (flags.Next()) {
//     if (flags.RunsAndWarmup(opt.runs, opt.warmup, 0) || flags.Sshd(opt.ssh.dir, opt.ssh.port)) continue;
//     if (flags.Is("--mib")) opt.mib = flags.Size(1);
//     else flags.Unknown();
//   }
class Flags {
 public:
  Flags(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next flag; false after the last word.
  bool Next() {
    if (++i_ >= argc_) return false;
    flag_ = argv_[i_];
    return true;
  }
  bool Is(std::string_view name) const { return flag_ == name; }
  [[noreturn]] void Unknown() const { throw Failure("unknown argument " + flag_); }

  // The word after the flag, which the next flag then follows.
  std::string Value() {
    if (i_ + 1 >= argc_) throw Failure("missing value after " + flag_);
    return argv_[++i_];
  }
  // The value as a whole number, raised to `least` (a word that is no
  // number reads as 0).
  int Number(int least) { return std::max(least, std::atoi(Value().c_str())); }
  size_t Size(int least) { return static_cast<size_t>(Number(least)); }
  // The value as the test relay to run: "fast" or "node".
  testpeers::RelayKind Relay() {
    const std::string name = Value();
    if (name != "fast" && name != "node") throw Failure(flag_ + " is fast or node, not " + name);
    return name == "fast" ? testpeers::RelayKind::Fast : testpeers::RelayKind::Node;
  }

  // --runs (at least 1) and --warmup (at least `least_warmup`); true when
  // the flag was one of them.
  bool RunsAndWarmup(int& runs, int& warmup, int least_warmup) {
    if (Is("--runs")) runs = Number(1);
    else if (Is("--warmup")) warmup = Number(least_warmup);
    else return false;
    return true;
  }
  // --sshd DIR and --sshd-port PORT of the loopback sshd.
  bool Sshd(std::string& dir, std::string& port) {
    if (Is("--sshd")) dir = Value();
    else if (Is("--sshd-port")) port = Value();
    else return false;
    return true;
  }
  // "--" and the ssh command after it (its program first, its target
  // last), which ends the command line; true when the flag was "--".
  bool SshCommand(Words& ssh) {
    if (!Is("--")) return false;
    ssh.assign(argv_ + i_ + 1, argv_ + argc_);
    if (ssh.size() < 2) throw Failure("the ssh words need the program and the target");
    i_ = argc_;
    return true;
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  std::string flag_;
};

}  // namespace brantel::bench
