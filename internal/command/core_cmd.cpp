// The core command and the broker launcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/admincore/broker/server/server.h"
#include "internal/base/fd.h"
#include "internal/base/stagetrace.h"
#include "internal/command/commands_internal.h"
#include "internal/command/core_broker_internal.h"
#include "internal/platform/executable.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 200ms;
constexpr auto kReadyProbeTimeout = 100ms;
constexpr auto kReadyWait = 3s;
constexpr auto kReadyPause = 30ms;

base::Result<std::string> executablePath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  if (exe->empty()) return base::Fail(std::string(kErrNoExecutablePath));
  return *exe;
}

std::string dirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Starts "EXE core serve SOCKET" in a new session with its output on `log`,
// and leaves a reaper that collects it when it exits.
base::Status spawnBroker(const std::string& exe, const std::string& socket, int log) {
  platform::Command broker;
  broker.Program = exe;
  broker.Args = {"core", "serve", socket};
  broker.Stdin = platform::Stdio::Null();
  broker.Stdout = platform::Stdio::Fd(log);
  broker.Stderr = platform::Stdio::Fd(log);
  // setBrokerDetached: a session of its own, so the terminal's signals and
  // hang-up do not reach it; signals as a fresh process has them.
  broker.NewSession = true;
  auto process = platform::Process::Start(broker);
  if (!process) return base::Fail(base::Wrap("start Core broker", process.error()));
  process->Release();
  return base::Ok();
}

// Whether a broker answers on `socket` within the readiness wait.
bool awaitBroker(const std::string& socket) {
  const auto until = std::chrono::steady_clock::now() + kReadyWait;
  while (std::chrono::steady_clock::now() < until) {
    if (admincore::brokerListening(socket, kReadyProbeTimeout)) return true;
    std::this_thread::sleep_for(kReadyPause);
  }
  return false;
}

std::mutex launcher_mu;
CoreBrokerLauncher launcher;

base::Result<std::string> launchFromThisExecutable() {
  base::StageSpan exe_span("executable-path");
  auto exe = executablePath();
  exe_span.End();
  if (!exe) return base::Fail(exe.error());
  base::StageSpan path_span("broker-path");
  auto socket = admincore::BrokerPath(*exe);
  if (!socket) return base::Fail(socket.error());
  path_span.End();
  base::StageSpan probe_span("broker-probe");
  switch (examineBrokerSocket(*socket, [&] { return admincore::brokerListening(*socket, kProbeTimeout); })) {
    case BrokerSocketState::kReady: return *socket;
    case BrokerSocketState::kStale: {
      // A file that does not answer goes only when no live process holds
      // the broker lock: its broker is gone (killed, crashed).
      auto orphaned = admincore::removeOrphanedBrokerSocket(*socket);
      if (!orphaned) return base::Fail(orphaned.error());
      if (*orphaned == admincore::OrphanedSocket::kRemoved) break;
      // The holder may be a broker another command has just started, about
      // to put its socket in place of the stale file.
      if (*orphaned == admincore::OrphanedSocket::kOwned && awaitBroker(*socket)) return *socket;
      return base::Fail(std::string(kErrBrokerSocketUnavailable));
    }
    case BrokerSocketState::kAbsent: break;
  }
  probe_span.End();

  const std::string log_path = dirOf(*socket) + "/" + std::string(admincore::kBrokerLogName);
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log.Valid()) return base::Fail(base::ErrnoError(errno, "open " + log_path));
  if (auto s = spawnBroker(*exe, *socket, log.Get()); !s) return base::Fail(s.error());
  if (awaitBroker(*socket)) return *socket;
  return base::Fail(std::string(kErrBrokerNotReady));
}

}  // namespace

void SetCoreBrokerLauncher(CoreBrokerLauncher l) {
  std::lock_guard lk(launcher_mu);
  launcher = std::move(l);
}

base::Result<std::string> NoCoreBroker() { return std::string(); }

BrokerSocketState examineBrokerSocket(const std::string& socket, const std::function<bool()>& probe) {
  if (probe()) return BrokerSocketState::kReady;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return BrokerSocketState::kAbsent;
  // The file may be a broker's that appeared after the first probe.
  return probe() ? BrokerSocketState::kReady : BrokerSocketState::kStale;
}

base::Result<std::string> ensureCoreBroker() {
  CoreBrokerLauncher chosen;
  {
    std::lock_guard lk(launcher_mu);
    chosen = launcher;
  }
  return chosen ? chosen() : launchFromThisExecutable();
}

base::Status runCore(const Args& words) {
  if (words.size() == 2 && words[0] == "serve") {
    auto [ctx, stop] = platform::NotifyContext(base::Background(), {SIGINT, SIGTERM, SIGHUP});
    auto result = admincore::ServeBroker(ctx, words[1]);
    stop();
    return result;
  }
  if (words.size() == 1 && (words[0] == "status" || words[0] == "stop")) {
    auto exe = executablePath();
    if (!exe) return base::Fail(exe.error());
    auto socket = admincore::BrokerPath(*exe);
    if (!socket) return base::Fail(socket.error());
    auto parents = admincore::BrokerControl(base::Background(), *socket, words[0]);
    if (!parents) return base::Fail(parents.error());
    return WriteText(std::cout, fmt::format("Core {}: {} cached endpoint connections\n", words[0], *parents));
  }
  if (words.size() == 1 && words[0] == "start") {
    auto socket = ensureCoreBroker();
    if (!socket) return base::Fail(socket.error());
    return WriteText(std::cout, *socket + "\n");
  }
  return base::Fail(std::string(kCoreUsage));
}

}  // namespace brantel::command
