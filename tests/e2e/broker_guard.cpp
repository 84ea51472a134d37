/*
 * Finds and stops the Core brokers of a test's private home. It looks for them as "core.sock"
 * entries under its ".brantel-core" directory and asks each listener for its process id through
 * the peer credentials. StopBrokers first asks politely with "core stop", polls until the sockets
 * vanish, and only then kills what still answers. BrokerLockHolder takes the broker's exclusive
 * flock beside a socket so that a test can act as a live owner, and it drops the lock by closing
 * the descriptor.
 */
#include "tests/e2e/broker_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace brantel::e2e {

namespace fs = std::filesystem;

std::vector<std::string> BrokerSockets(const TempHome& home) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing ".brantel-core" end the loop with no entries instead
  // of throwing.
  for (const auto& dir : fs::directory_iterator(home.Path() + "/.brantel-core", ec)) {
    const std::string socket = dir.path().string() + "/core.sock";
    struct stat st {};
    // lstat counts any file type at the path, including a dangling link or a socket nobody listens
    // on.
    if (::lstat(socket.c_str(), &st) == 0) out.push_back(socket);
  }
  return out;
}

pid_t ListenerOf(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED names the listening process, so a stale socket file (connect refused) leaves pid
    // at -1.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

BrokerLockHolder::BrokerLockHolder(const std::string& socket) {
  const std::string lock = socket.substr(0, socket.find_last_of('/')) + "/core.lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // held_ is set on every try; the loop ends once the lock is taken or after 15 s of 10 ms
  // retries, leaving held_ false.
  while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

BrokerLockHolder::~BrokerLockHolder() {
  // Closing the descriptor is what releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

void StopBrokers(const TempHome& home) {
  // With no socket present, no "core stop" process is spawned at all.
  if (BrokerSockets(home).empty()) return;
  RunOptions options;
  options.env = home.Env();
  options.timeout = std::chrono::seconds(60);
  (void)RunProgram(BrantelBinary(), {"core", "stop"}, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!BrokerSockets(home).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const std::string& socket : BrokerSockets(home)) {
    pid_t pid = ListenerOf(socket);
    // pid > 1 skips -1 (nothing answered), 0 and init; our own pid is never killed.
    if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

}  // namespace brantel::e2e
