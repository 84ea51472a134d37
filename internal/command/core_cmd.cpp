// The core command and the broker launcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "internal/admincore/broker.h"
#include "internal/command/commands.h"
#include "internal/command/core_broker.h"
#include "internal/netio/socket.h"
#include "internal/platform/executable.h"
#include "internal/platform/signals.h"

extern char** environ;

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

bool probe(const std::string& socket, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto conn = netio::DialUnix(ctx, socket);
  cancel();
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

std::string dirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Starts "EXE core serve SOCKET" in a new session with its output on `log`,
// and leaves a reaper that collects it when it exits.
base::Status spawnBroker(const std::string& exe, const std::string& socket, int log) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  // setBrokerDetached: a session of its own, so the terminal's signals and
  // hang-up do not reach it; signals as a fresh process has them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string a0 = exe, a1 = "core", a2 = "serve", a3 = socket;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(rc, "start Core broker"));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

}  // namespace

base::Result<std::string> ensureCoreBroker() {
  auto exe = executablePath();
  if (!exe) return base::Fail(exe.error());
  if (exe->ends_with(".test")) return std::string();
  auto socket = admincore::BrokerPath(*exe);
  if (!socket) return base::Fail(socket.error());
  if (probe(*socket, kProbeTimeout)) return *socket;
  struct stat st {};
  if (::lstat(socket->c_str(), &st) == 0) return base::Fail(std::string(kErrBrokerSocketUnavailable));

  const std::string log_path = dirOf(*socket) + "/" + std::string(admincore::kBrokerLogName);
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log < 0) return base::Fail(base::ErrnoError(errno, "open " + log_path));
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }
  } close_log{log};
  if (auto s = spawnBroker(*exe, *socket, log); !s) return base::Fail(s.error());

  const auto until = std::chrono::steady_clock::now() + kReadyWait;
  while (std::chrono::steady_clock::now() < until) {
    if (probe(*socket, kReadyProbeTimeout)) return *socket;
    std::this_thread::sleep_for(kReadyPause);
  }
  return base::Fail(std::string(kErrBrokerNotReady));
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
