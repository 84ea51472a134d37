#include "tests/peers/agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace brantel::testagent {

std::string AgentProgram() { return BRANTEL_TEST_AGENT; }

namespace {

base::Result<pid_t> Spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<std::string> argv_s{AgentProgram()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError(rc, "spawn " + AgentProgram()));
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Status RunAgent(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  auto pid = Spawn(args, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (!pid) return base::Fail(pid.error());
  int status = Reap(*pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("brantel-test-agent failed: " + out);
  return base::Ok();
}

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  std::vector<std::string> full{"serve"};
  full.insert(full.end(), args.begin(), args.end());
  auto pid = Spawn(full, fds[1]);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return base::Fail(pid.error());
  }
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  p->pid_ = *pid;
  p->out_fd_ = fds[0];
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLines(); });
  return p;
}

void AgentProcess::ReadLines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard lk(mu_);
      lines_.push_back(j.is_discarded() ? nlohmann::json{{"event", "garbage"}, {"line", line}} : j);
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> AgentProcess::Next(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->value("event", "") == event) {
        found = *it;
        lines_.erase(it);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

void AgentProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
      else usleep(100000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      Reap(pid_);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

AgentProcess::~AgentProcess() { Stop(); }

}  // namespace brantel::testagent
