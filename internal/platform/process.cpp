/*
 * Starts children with posix_spawn and tracks each one through a shared State holding the pid,
 * this process's pipe ends and a reaped flag under a mutex. Start builds the file actions and
 * signal attributes. Wait and TryWait reap the child at most once, Signal and the destructor kill
 * only while State says unreaped, and Release hands reaping to a detached thread. RunCommand polls
 * a context-woken eventfd alongside the pipes, then reaps the child with Wait.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

// The process's current environment, given to the child when Command has no Env.
extern char** environ;

namespace brantel::platform {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using base::UniqueFd;

// Held through a shared_ptr so the context callback in Wait can still reach the pid and flag on
// its own copy.
struct Process::State {
  pid_t pid = -1;
  std::array<UniqueFd, 3> pipes;  // this process's ends
  // Guards reaped: a kill and the reaping never interleave, so no signal
  // reaches a pid that was handed to another process.
  std::mutex mu;
  // Once true, no kill may be sent, because the pid may already belong to another process.
  bool reaped = false;
  // Set only by killForContext, so Wait can report that the context, not the child itself, caused
  // the end.
  bool killed_on_context_end = false;

  // Kills the child unless it was reaped; for a context end.
  void killForContext() {
    // The check and the kill happen under the lock, so they cannot interleave with the wait4 that
    // reaps the child.
    std::lock_guard lk(mu);
    if (reaped) return;
    ::kill(pid, SIGKILL);
    killed_on_context_end = true;
  }
};

namespace {

// Owns spawn file actions and attributes for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Adds the file action that connects stream `n`; a Pipe's child end goes
// to `child_end` and this process's end to `parent_end`.
Status addStream(SpawnSetup& setup, int n, const Stdio& s, UniqueFd& child_end, UniqueFd& parent_end) {
  int rc = 0;
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      return Ok();
    case Stdio::Kind::Null:
      // Stdin opens /dev/null for reading and stdout and stderr open it for writing; the mode is
      // unused without O_CREAT.
      rc = ::posix_spawn_file_actions_addopen(setup.actions(), n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Kind::File:
      rc = ::posix_spawn_file_actions_addopen(setup.actions(), n, s.path.c_str(), s.flags, s.mode);
      break;
    case Stdio::Kind::Fd:
      // Equal descriptors: glibc clears close-on-exec instead of a no-op dup.
      rc = ::posix_spawn_file_actions_adddup2(setup.actions(), s.fd, n);
      break;
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe"));
      // For stdin the child reads fds[0] and this process writes fds[1]; for stdout and stderr the
      // roles are reversed.
      const bool child_reads = n == 0;
      child_end.Reset(fds[child_reads ? 0 : 1]);
      parent_end.Reset(fds[child_reads ? 1 : 0]);
      // Both ends were made O_CLOEXEC; the dup2 action gives the child its end as descriptor n,
      // which dup2 leaves without close-on-exec.
      rc = ::posix_spawn_file_actions_adddup2(setup.actions(), child_end.Get(), n);
      break;
    }
  }
  // The spawn setup functions return an error number instead of setting errno, hence rc.
  if (rc != 0) return Fail(ErrnoError(rc, "prepare standard streams"));
  return Ok();
}

Status setDefaultSignals(SpawnSetup& setup, bool new_session) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSIGMASK with an empty set unblocks every signal in the child; SETSIGDEF with the full set
  // resets every disposition to default.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  int rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return Fail(ErrnoError(rc, "prepare signals"));
  return Ok();
}

// The pointers point into strings, so that vector must outlive the result and must not change
// size; the final nullptr ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

ExitStatus decode(int status, const rusage& usage) {
  ExitStatus st;
  // A terminated child matches exactly one of these, so Code stays -1 after a signal and Signal
  // stays 0 after an exit.
  if (WIFEXITED(status)) st.Code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.Signal = WTERMSIG(status);
  // On Linux ru_maxrss is already in KiB.
  st.MaxRssKib = usage.ru_maxrss;
  // For example, 1 s and 250000 µs become 1250000 µs; user and system times are then summed.
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  st.CpuTime = micros(usage.ru_utime) + micros(usage.ru_stime);
  return st;
}

base::Error alreadyReaped() { return base::Error("process already reaped"); }

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));  // ends the child held so far
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    // Reaped or released children are left alone; otherwise the kill happens under the lock, and
    // Wait runs after the lock is released because it takes the same mutex.
    if (state_->reaped) return;
    ::kill(state_->pid, SIGKILL);
  }
  (void)Wait();
}

Result<Process> Process::Start(const Command& command) {
  SpawnSetup setup;
  auto state = std::make_shared<State>();
  // The child's pipe ends live only here and close when Start returns; otherwise this process
  // would keep a write end, and reads of the child's output would never see end of file.
  std::array<UniqueFd, 3> child_ends;
  const Stdio* streams[3] = {&command.Stdin, &command.Stdout, &command.Stderr};
  for (int n = 0; n < 3; ++n)
    if (auto s = addStream(setup, n, *streams[n], child_ends[n], state->pipes[n]); !s) return Fail(s.error());
  if (!command.Dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.Dir.c_str()); rc != 0)
      return Fail(ErrnoError(rc, "prepare working directory"));
  }
  if (auto s = setDefaultSignals(setup, command.NewSession); !s) return Fail(s.error());

  // argv[0] is Program exactly as given, even when SearchPath finds it elsewhere.
  std::vector<std::string> argv_store{command.Program};
  argv_store.insert(argv_store.end(), command.Args.begin(), command.Args.end());
  auto argv = pointers(argv_store);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (command.Env) {
    // Copied because pointers needs mutable strings and command is const.
    env_store = *command.Env;
    envp = pointers(env_store);
  }
  // With no Env, the child gets environ as it stands at spawn time.
  char** env = command.Env ? envp.data() : environ;

  // posix_spawnp searches PATH for a name without a slash; posix_spawn takes Program as a path.
  const auto spawn = command.SearchPath ? ::posix_spawnp : ::posix_spawn;
  const int rc = spawn(&state->pid, command.Program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  // The spawn function returns its error number; a missing or non-executable program fails here.
  if (rc != 0) return Fail(ErrnoError(rc));
  return Process(std::move(state));
}

pid_t Process::Pid() const { return state_->pid; }
UniqueFd& Process::Stdin() { return state_->pipes[0]; }
UniqueFd& Process::Stdout() { return state_->pipes[1]; }
UniqueFd& Process::Stderr() { return state_->pipes[2]; }

Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  {
    std::lock_guard lk(state_->mu);
    // Checked first, so a second Wait fails at once instead of waiting on a pid that may now
    // belong to someone else.
    if (state_->reaped) return Fail(alreadyReaped());
  }
  // The callback keeps its own State copy; after reaping, killForContext sees reaped and does
  // nothing.
  auto stop = base::AfterFunc(ctx, [state = state_] { state->killForContext(); });
  // Wait for the end without reaping, so that the pid stays ours until the
  // lock below is held.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused while the callback may still
  // call kill; only EINTR is retried.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      stop.Stop();
      return Fail(ErrnoError(err, "wait"));
    }
  }
  // A callback already running past Stop can still send SIGKILL, but it only reaches the unreaped
  // zombie.
  stop.Stop();
  std::lock_guard lk(state_->mu);
  int status = 0;
  rusage usage{};
  // Reaping under the lock collects the status and resource usage in one call, and the flag is set
  // before the lock is released so no later kill targets the freed pid.
  while (::wait4(state_->pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return Fail(ErrnoError(errno, "wait"));
  state_->reaped = true;
  ExitStatus st = decode(status, usage);
  // Read under the same lock, so a kill sent by the callback before the reap is reflected here.
  st.KilledOnContextEnd = state_->killed_on_context_end;
  return st;
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  std::lock_guard lk(state_->mu);
  if (state_->reaped) return Fail(alreadyReaped());
  int status = 0;
  rusage usage{};
  pid_t r;
  // With WNOHANG, wait4 returns 0 while the child runs, which gives an empty optional and leaves
  // reaped false.
  while ((r = ::wait4(state_->pid, &status, WNOHANG, &usage)) < 0)
    if (errno != EINTR) return Fail(ErrnoError(errno, "wait"));
  if (r == 0) return std::optional<ExitStatus>();
  state_->reaped = true;
  return std::optional<ExitStatus>(decode(status, usage));
}

Status Process::Signal(int sig) {
  std::lock_guard lk(state_->mu);
  // A reaped or released child answers like a vanished pid, with ESRCH, without calling kill.
  if (state_->reaped) return Fail(ErrnoError(ESRCH));
  if (::kill(state_->pid, sig) != 0) return Fail(ErrnoError(errno));
  return Ok();
}

void Process::Release() {
  std::shared_ptr<State> state;
  {
    std::lock_guard lk(state_->mu);
    // Marking it reaped before the thread starts keeps Signal and the destructor away from the pid
    // that the thread will reap.
    if (state_->reaped) return;
    // From here on the reaper owns the pid: signals are refused.
    state_->reaped = true;
    state = state_;
  }
  // If no thread can be created, the exception is swallowed and the child stays unreaped.
  try {
    // The thread copies only the pid and does not keep State alive; waitpid is retried only on
    // EINTR.
    std::thread([pid = state->pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

namespace {

// Blocks SIGPIPE in this thread while a child's input is written, and
// takes a SIGPIPE that the writing raised before unblocking, so that a
// child that closed its input ends the write with EPIPE, whatever this
// process's disposition of SIGPIPE is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE pending before the block is not this writer's, so it is left for the old mask to
    // deliver.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // Only a SIGPIPE that became pending during the block is taken, with a zero timeout so this
    // never waits; otherwise unblocking would deliver it.
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Reads what is there into sink, keeping at most limit bytes. False at the
// end of the stream or on an error (err set then).
bool drain(int fd, std::string& sink, bool& truncated, std::size_t limit, int& err) {
  // One read of up to 64 KiB per poll wakeup, so stdout and stderr take turns.
  char buf[65536];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got < 0) {
    // EINTR and EAGAIN mean there is nothing to read right now, and the stream stays open.
    if (errno == EINTR || errno == EAGAIN) return true;
    err = errno;
    return false;
  }
  if (got == 0) return false;
  const std::size_t n = static_cast<std::size_t>(got);
  // The room left is the limit minus what is kept, floored at 0. With limit 10, 8 kept and 5 read,
  // 2 are appended, truncated is set and 3 are dropped.
  const std::size_t keep = std::min(n, limit - std::min(limit, sink.size()));
  sink.append(buf, keep);
  if (keep < n) truncated = true;
  return true;
}

}  // namespace

Result<CommandOutput> RunCommand(const base::Context& ctx, const Command& command, const RunOptions& options) {
  auto started = Process::Start(command);
  if (!started) return Fail(started.error());
  Process& proc = *started;
  // Shared with the callback, which may still run after Stop() said no.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->Valid()) return Fail(ErrnoError(errno, "eventfd"));
  auto stop = base::AfterFunc(ctx, [wake] {
    // Adding 1 makes the counter nonzero and the eventfd readable; a failed write is ignored.
    const uint64_t one = 1;
    (void)!::write(wake->Get(), &one, sizeof one);
  });

  CommandOutput result;
  // Lives until the function returns, covering every write to the child's input.
  SigpipeBlock no_sigpipe;
  std::string_view pending = options.Input;
  UniqueFd& in = proc.Stdin();
  // With no input, stdin closes at once, so the child sees end of file.
  if (in.Valid() && pending.empty()) in.Reset();
  // Nonblocking, so a write to a full pipe returns a partial count or EAGAIN instead of stalling
  // the loop while the outputs fill.
  if (in.Valid()) ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  int err = 0;
  bool ended = false;
  // Loops until the context ends, an OS error occurs, or all pipes are closed; streams that are
  // not of the Pipe kind are invalid from the start.
  while (!ended && err == 0 && (proc.Stdout().Valid() || proc.Stderr().Valid() || in.Valid())) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // The wake descriptor is always slot 0; the other slots exist only for open pipes, and their
    // indexes are recorded or left at -1.
    fds[n++] = {wake->Get(), POLLIN, 0};
    if (proc.Stdout().Valid()) out_i = static_cast<int>(n), fds[n++] = {proc.Stdout().Get(), POLLIN, 0};
    if (proc.Stderr().Valid()) err_i = static_cast<int>(n), fds[n++] = {proc.Stderr().Get(), POLLIN, 0};
    if (in.Valid()) in_i = static_cast<int>(n), fds[n++] = {in.Get(), POLLOUT, 0};
    // There is no timeout because the wake eventfd ends the wait when the context ends; EINTR just
    // polls again.
    if (::poll(fds, n, -1) < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    // Checked first, so after the context ends no more output is read.
    if (fds[0].revents & POLLIN) {
      ended = true;
      break;
    }
    // POLLHUP and POLLERR also count, so a closed pipe is read once more to reach its 0-byte end
    // and be reset.
    auto readable = [&](int i) { return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)); };
    if (readable(out_i) && !drain(proc.Stdout().Get(), result.Out, result.OutTruncated, options.OutputLimit, err))
      proc.Stdout().Reset();
    if (readable(err_i) && !drain(proc.Stderr().Get(), result.Err, result.ErrTruncated, options.OutputLimit, err))
      proc.Stderr().Reset();
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes as much as the pipe takes; the rest stays in pending for the next POLLOUT.
      const ssize_t put = ::write(in.Get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
      // A child that stopped reading its input is not an error of the run.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.Reset();
    }
  }
  stop.Stop();
  // Closes stdin on exits that left input unwritten, so the child is not left waiting for more.
  in.Reset();
  // On an OS error the child is killed and reaped with a background wait before the error is
  // returned.
  if (err != 0) {
    (void)proc.Signal(SIGKILL);
    (void)proc.Wait();
    return Fail(ErrnoError(err, "run"));
  }
  // Waits with ctx, so a context that has ended or ends now kills the child through Wait's
  // callback and sets KilledOnContextEnd.
  auto status = proc.Wait(ctx);
  if (!status) return Fail(status.error());
  result.Status = *status;
  return result;
}

}  // namespace brantel::platform
