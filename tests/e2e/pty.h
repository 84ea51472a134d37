// Runs a program on a pseudo-terminal of its own, the way a user's terminal
// runs it: the terminal is its standard input and output and its
// controlling terminal, and standard error is a separate pipe, so a test can
// tell what the program wrote to each. The test types into the terminal,
// changes its window size, reads back its mode and collects everything shown.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run.h"

namespace brantel::e2e {

class PtyProcess {
 public:
  // Starts `program` with `args` and exactly `env` on a new terminal of
  // `rows` x `cols`. Throws std::runtime_error when it cannot start.
  PtyProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
             unsigned short rows = 24, unsigned short cols = 80);
  // Kills the program if it still runs (SIGKILL) and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The terminal's device path ("/dev/pts/N").
  std::string TerminalPath() const;

  // Types `keys` into the terminal.
  void Type(const std::string& keys);
  // Sets the terminal's window size and sends SIGWINCH to the program, as
  // a terminal emulator does when its window changes.
  void Resize(unsigned short rows, unsigned short cols);
  void Signal(int sig);

  // The terminal's current mode (the one the program sets on it), and the
  // one it had before the program started.
  termios Mode() const;
  const termios& InitialMode() const { return initial_mode_; }

  // Everything shown on the terminal so far, and everything written to
  // standard error.
  std::string Screen() const;
  std::string Stderr() const;
  // The length of standard error already written when the first byte
  // reached the terminal (nullopt while nothing has).
  std::optional<size_t> StderrBeforeFirstOutput() const;

  // Waits until `done` holds for (screen, stderr), or the timeout passes, or
  // the program has exited and its output is drained; returns whether it held.
  bool WaitFor(const std::function<bool(const std::string& screen, const std::string& err)>& done,
               std::chrono::milliseconds timeout);
  bool WaitScreen(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the program's end: its exit status, or 128 + the signal that
  // ended it; nullopt after the timeout (the program then still runs).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Exited() const;
  // Whether every writer of standard error is gone (the program and
  // anything that inherited it).
  bool StderrClosed() const;

 private:
  void Pump();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // kept open, so the terminal outlives the program
  int err_ = -1;
  int wake_[2] = {-1, -1};
  termios initial_mode_{};
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;
  std::string stderr_;
  std::optional<size_t> stderr_before_output_;
  bool stderr_closed_ = false;
  mutable std::optional<int> status_;
};

}  // namespace brantel::e2e
