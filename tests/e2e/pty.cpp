/*
 * Runs a child program on a fresh pseudo-terminal and gathers what it writes on a background
 * reader thread. The constructor opens the terminal, a standard-error pipe and a wake pipe. It
 * builds argv and envp before fork, then starts Pump, which polls all three and, under mu_,
 * appends to screen_ and stderr_ and notifies cv_. Accessors copy the state under mu_. WaitFor
 * sleeps on cv_ in short slices and also checks Exited, and Wait reaps the child and then lets the
 * reader catch up. The destructor must wake and join the reader before it closes the descriptors
 * the reader polls.
 */
#include "tests/e2e/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brantel::e2e {

namespace {

// Resetting to -1 makes a second call on the same descriptor do nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads errno when called, so it must come right after the failing call.
std::runtime_error sysError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                       unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw sysError("openpty");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Captured before the child can change the terminal mode; it backs InitialMode().
  if (::tcgetattr(slave_, &initial_mode_) != 0) throw sysError("tcgetattr");
  int errPipe[2];
  // O_CLOEXEC keeps these ends out of the program; dup2 onto fd 2 clears that flag for the copy,
  // so the program keeps only its standard error.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw sysError("pipe2");
  // wake_ exists only so the destructor can end Pump's blocking poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw sysError("pipe2");

  // Everything the child needs is built before fork: after it only plain
  // system calls run.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStore's buffers, which stay alive in this scope through fork and execve.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The child gets exactly these "key=value" entries and inherits nothing from the test process.
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw sysError("fork");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers and the signal mask inherited from the test process are reset to the defaults.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    // A session of its own with the terminal as its controlling terminal,
    // so that it is the terminal's foreground process group.
    ::setsid();
    // 126 marks a failure to take the terminal; 127 below marks a failed execve.
    if (::ioctl(slave_, TIOCSCTTY, 0) != 0) ::_exit(126);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(errPipe[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  // The parent's write end was closed just before, so err_ reaches end-of-file only once the
  // program and everything that inherited its standard error have closed it.
  err_ = errPipe[0];
  // Started last, once every descriptor Pump reads is in place.
  reader_ = std::thread([this] { Pump(); });
}

PtyProcess::~PtyProcess() {
  if (!Exited()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
  // The byte makes Pump's poll report fds[2], so Pump returns.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Joined before the descriptors are closed, because Pump still polls them until it returns.
  if (reader_.joinable()) reader_.join();
  closeFd(master_);
  closeFd(slave_);
  closeFd(err_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void PtyProcess::Pump() {
  char buf[65536];
  bool errOpen = true;
  for (;;) {
    // poll ignores an fd of -1, so standard error drops out after end-of-file instead of reporting
    // a hang-up on every pass.
    pollfd fds[3] = {{master_, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte wins over any pending data, which is left unread.
    if (fds[2].revents != 0) return;
    // Standard error first: what was written there before the terminal's
    // bytes is then already counted when they arrive.
    if (fds[1].revents != 0) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      std::lock_guard lk(mu_);
      if (n > 0) {
        stderr_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        errOpen = false;
        stderr_closed_ = true;
      }
      // Also notifies on end-of-file, so Wait's wait for stderr_closed_ sees it.
      cv_.notify_all();
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        // Whatever standard error holds right now was written before these
        // bytes reached the terminal.
        if (errOpen) {
          pollfd e{err_, POLLIN, 0};
          // Drains without blocking. For example, if "warn\n" sits on standard error when "x"
          // arrives on the terminal, stderr_ gets those 5 bytes before stderr_before_output_ is
          // set to 5.
          while (::poll(&e, 1, 0) == 1 && (e.revents & POLLIN)) {
            char ebuf[65536];
            ssize_t m = ::read(err_, ebuf, sizeof ebuf);
            if (m <= 0) break;
            std::lock_guard lk(mu_);
            stderr_.append(ebuf, static_cast<size_t>(m));
          }
        }
        std::lock_guard lk(mu_);
        // Set once, at the first terminal bytes.
        if (!stderr_before_output_) stderr_before_output_ = stderr_.size();
        screen_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Not while the slave is open here; guard against a busy loop anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void PtyProcess::Type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    // Loops over partial writes; zero bytes written counts as a failure.
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw sysError("write to terminal");
    done += static_cast<size_t>(n);
  }
}

void PtyProcess::Resize(unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) throw sysError("TIOCSWINSZ");
  Signal(SIGWINCH);
}

void PtyProcess::Signal(int sig) {
  // Once Exited() has reaped the child, its pid may be reused, so no signal is sent.
  if (!Exited()) ::kill(pid_, sig);
}

std::string PtyProcess::TerminalPath() const {
  char name[256];
  // The name stays valid because slave_ is kept open for the object's life.
  if (::ttyname_r(slave_, name, sizeof name) != 0) throw sysError("ttyname_r");
  return name;
}

bool PtyProcess::StderrClosed() const {
  std::lock_guard lk(mu_);
  return stderr_closed_;
}

termios PtyProcess::Mode() const {
  termios t{};
  // Read from the kept slave descriptor, so it shows whatever mode the program has set.
  if (::tcgetattr(slave_, &t) != 0) throw sysError("tcgetattr");
  return t;
}

std::string PtyProcess::Screen() const {
  std::lock_guard lk(mu_);
  return screen_;
}

std::string PtyProcess::Stderr() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

std::optional<size_t> PtyProcess::StderrBeforeFirstOutput() const {
  std::lock_guard lk(mu_);
  return stderr_before_output_;
}

bool PtyProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> exitedAt;
  std::unique_lock lk(mu_);
  for (;;) {
    // `done` runs with mu_ held, so it must not call Screen, Stderr, Exited or anything else that
    // locks mu_.
    if (done(screen_, stderr_)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Once the program is gone, what it wrote arrives within moments.
    if (exitedAt && now - *exitedAt > std::chrono::milliseconds(500)) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
    if (!exitedAt) {
      // Exited locks mu_ itself, and std::mutex is not recursive.
      lk.unlock();
      bool gone = Exited();
      lk.lock();
      if (gone) exitedAt = std::chrono::steady_clock::now();
    }
  }
}

bool PtyProcess::WaitScreen(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::string& screen, const std::string&) { return screen.find(text) != std::string::npos; },
                 timeout);
}

bool PtyProcess::Exited() const {
  std::lock_guard lk(mu_);
  // status_ caches the result, because waitpid can reap a child only once.
  if (status_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // 0 means the child still runs; -1 also reads as not exited.
  if (r != pid_) return false;
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the reader take in what the program's last writes left behind.
  WaitFor([this](const std::string&, const std::string&) { return stderr_closed_; }, std::chrono::seconds(5));
  std::lock_guard lk(mu_);
  return status_;
}

}  // namespace brantel::e2e
