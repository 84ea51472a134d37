// Child processes: start a program with chosen standard streams, wait for
// it, and kill it when a context ends.
//
// Every child starts as a fresh process would: an empty signal mask and
// every signal at its default action, whatever this process blocks or
// ignores (our programs block the termination signals in every thread and
// ignore SIGPIPE). Descriptors of this process are not inherited unless
// they are named as a standard stream (ours are O_CLOEXEC).
//
// A Process owns its child until it is reaped: a signal is never sent to a
// pid that may have been reused. Rules of use: one thread waits; Signal may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace brantel::platform {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd, File };
  Kind kind = Kind::Inherit;
  int fd = -1;       // Fd
  std::string path;  // File
  int flags = 0;     // File: open(2) flags
  unsigned mode = 0; // File: mode of a file it creates

  // This process's own stream of the same number.
  static Stdio Inherit() { return {}; }
  // /dev/null.
  static Stdio Null() { return {Kind::Null, -1, {}, 0, 0}; }
  // A pipe whose other end is the Process's Stdin/Stdout/Stderr.
  static Stdio Pipe() { return {Kind::Pipe, -1, {}, 0, 0}; }
  // A descriptor of this process; it stays the caller's, the child gets a
  // copy.
  static Stdio Fd(int fd) { return {Kind::Fd, fd, {}, 0, 0}; }
  // A file opened by the child (open(2) with flags and mode).
  static Stdio File(std::string path, int flags, unsigned mode = 0600) {
    return {Kind::File, -1, std::move(path), flags, mode};
  }
};

struct Command {
  // The program: a path, or with SearchPath a name looked up in PATH.
  std::string Program;
  // The arguments after argv[0] (which is Program).
  std::vector<std::string> Args;
  bool SearchPath = false;
  // The whole environment as "NAME=value"; nullopt keeps this process's.
  std::optional<std::vector<std::string>> Env;
  // The working directory; empty keeps this process's.
  std::string Dir;
  Stdio Stdin = Stdio::Null();
  Stdio Stdout = Stdio::Inherit();
  Stdio Stderr = Stdio::Inherit();
  // A session of its own (setsid): no controlling terminal, so the
  // terminal's signals and hang-up do not reach it.
  bool NewSession = false;
};

// How a child ended.
struct ExitStatus {
  int Code = -1;    // its exit status, or -1 when a signal ended it
  int Signal = 0;   // the signal that ended it, or 0
  // The context given to Wait or RunCommand ended first and the child was killed
  // (SIGKILL) for it.
  bool KilledOnContextEnd = false;
  // Its peak resident set size in KiB (ru_maxrss).
  long MaxRssKib = 0;
  // The CPU time it used, user and system (ru_utime + ru_stime).
  std::chrono::microseconds CpuTime{0};

  bool Success() const { return Code == 0; }
};

class Process {
 public:
  // Starts the program. Errors are OS errors (errno kept, no prefix: the
  // caller says what it was starting): those of posix_spawn (a missing or
  // non-executable program gives ENOENT or EACCES), of building the file
  // actions, of making a pipe. Nothing is left running or open on error.
  static base::Result<Process> Start(const Command& command);

  // A moved-from Process may only be destroyed or assigned to.
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A child neither reaped nor released is killed (SIGKILL) and reaped.
  ~Process();

  pid_t Pid() const;
  // This process's end of each Pipe stream (invalid for other kinds). The
  // caller reads, writes and closes them; close Stdin to give the child its
  // end of input.
  base::UniqueFd& Stdin();
  base::UniqueFd& Stdout();
  base::UniqueFd& Stderr();

  // Waits for the child's end and reaps it. When ctx ends first the child
  // is killed (SIGKILL), reaped, and the status says KilledOnContextEnd.
  // Error: the OS error of waitid/wait4, or "process already reaped" when
  // called again after a successful Wait or TryWait.
  base::Result<ExitStatus> Wait(const base::Context& ctx = base::Background());
  // Reaps the child if it has ended; nullopt while it runs. Errors as Wait.
  base::Result<std::optional<ExitStatus>> TryWait();
  // Sends sig. Error: ESRCH ("no such process") once the child was reaped
  // (or released), else the OS error of kill.
  base::Status Signal(int sig);
  // Leaves the child running on its own: a detached thread reaps it when it
  // exits. Pipe ends are kept by the Process (take them first). If no
  // thread can be made, the child is left as a zombie until this process
  // exits.
  void Release();

 private:
  struct State;
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What RunCommand collected.
struct CommandOutput {
  ExitStatus Status;
  std::string Out, Err;
  // More than the limit was written; the rest was read and dropped.
  bool OutTruncated = false, ErrTruncated = false;
};

struct RunOptions {
  // Written to a Pipe standard input, which is then closed (at once when
  // empty). The child may exit without reading it all.
  std::string Input;
  // Bytes kept of each Pipe output stream.
  std::size_t OutputLimit = 16u << 20;
};

// Starts the command and runs it to its end: feeds Input to a Pipe stdin,
// collects Pipe stdout and stderr (up to OutputLimit each; the rest is
// drained so that the child never blocks on a full pipe), and reaps it once
// its outputs are closed. When ctx ends first, the child is killed
// (SIGKILL) at once, its outputs are no longer read, and the result says
// KilledOnContextEnd with what was collected until then. Errors: those of
// Start, or the OS error of poll/read/write (the child is killed and reaped
// then). A write to a child that closed its input raises no SIGPIPE.
base::Result<CommandOutput> RunCommand(const base::Context& ctx, const Command& command, const RunOptions& options = {});

}  // namespace brantel::platform
