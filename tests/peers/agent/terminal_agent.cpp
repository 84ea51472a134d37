#include "tests/peers/agent/terminal_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/bufio.h"
#include "internal/platform/terminal.h"
#include "tests/peers/agent/interrupt.h"
#include "internal/protocol/protocol.h"

extern char** environ;

namespace brantel::testagent {
namespace {

using terminal::Message;
using terminal::OpenRequest;
using terminal::OpenResponse;

class Sender {
 public:
  Sender(netio::Conn& stream, uint16_t version) : stream_(stream), version_(version) {}
  base::Status send(Message msg) {
    msg.Version = version_;
    std::lock_guard lk(mu_);
    return protocol::Write(stream_, msg);
  }
  base::Status send(std::string_view type, std::string_view data = {}) {
    return send(Message{.Type = std::string(type), .Data = codec::Bytes(data.begin(), data.end())});
  }
  // As messages of the largest size allowed, in one write of the stream.
  base::Status sendChunks(std::string_view type, std::string_view data) {
    std::vector<Message> msgs;
    while (!data.empty()) {
      auto n = std::min(data.size(), terminal::kMaxOutputChunk);
      msgs.push_back(Message{.Version = version_,
                             .Type = std::string(type),
                             .Data = codec::Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n))});
      data.remove_prefix(n);
    }
    std::lock_guard lk(mu_);
    return protocol::WriteBatch(stream_, std::span<const Message>(msgs));
  }

 private:
  netio::Conn& stream_;
  uint16_t version_;
  std::mutex mu_;
};

// The steps both programs share once the program has ended: the exit, and
// for exec the closing handshake. Returns true when the exchange is over.
struct Closing {
  const TerminalFaults& faults;
  Sender& out;
  bool exec;
  bool exit_sent = false;

  base::Status sendExit(int32_t code, int32_t sig) {
    Message exit{.Type = std::string(terminal::kTypeExit), .ExitCode = code, .Signal = sig};
    if (faults.exit_with_data) exit.Data = {'x'};
    if (auto st = out.send(exit); !st) return st;
    if (faults.duplicate_exit && exec)
      if (auto st = out.send(exit); !st) return st;
    exit_sent = true;
    return base::Ok();
  }
  // On "exit-ack": true when the exchange is over.
  base::Result<bool> onAck() {
    if (!exec || !exit_sent) return base::Fail("exit-ack before exit");
    if (faults.output_after_exit)
      if (auto st = out.send(terminal::kTypeOutput, "late"); !st) return base::Fail(st.error());
    if (faults.stderr_after_exit)
      if (auto st = out.send(terminal::kTypeStderr, "late"); !st) return base::Fail(st.error());
    if (faults.never_confirm) {
      if (faults.on_silent) faults.on_silent("exit-ack");
      return false;
    }
    if (auto st = out.send(terminal::kTypeExitConfirmed); !st) return base::Fail(st.error());
    return true;
  }
};

base::Status sendOpeningFaults(const TerminalFaults& f, Sender& out) {
  if (!f.unknown_type.empty())
    if (auto st = out.send(f.unknown_type); !st) return st;
  if (f.oversized_output)
    if (auto st = out.send(terminal::kTypeOutput, std::string(terminal::kMaxOutputChunk + 1, 'o')); !st) return st;
  if (f.empty_output)
    if (auto st = out.send(terminal::kTypeOutput); !st) return st;
  if (f.confirm_without_exit)
    if (auto st = out.send(terminal::kTypeExitConfirmed); !st) return st;
  return base::Ok();
}

void record(TerminalReport& report, const Message& msg) {
  report.types.push_back(msg.Type);
  // The first MiB is more than any test compares; keeping every byte of a
  // bulk upload cost the Agent a third of its time in copies of a growing
  // buffer.
  constexpr size_t kRecordedInput = 1 << 20;
  if (msg.Type == terminal::kTypeInput && report.input.size() < kRecordedInput)
    report.input.append(msg.Data.begin(),
                        msg.Data.begin() + static_cast<ptrdiff_t>(std::min(msg.Data.size(),
                                                                           kRecordedInput - report.input.size())));
  if (msg.Type == terminal::kTypeResize) report.resizes.emplace_back(msg.Rows, msg.Cols);
}

// ---------------------------------------------------------------------------
// The echo program.

void serveEcho(netio::Conn& stream, const TerminalConfig& config, bool exec, Sender& out, TerminalReport& report) {
  Closing closing{config.faults, out, exec};
  auto fail = [&](const base::Error& e) { report.error = e.Text(); };
  if (!config.preamble_stdout.empty())
    if (auto st = out.sendChunks(terminal::kTypeOutput, config.preamble_stdout); !st) return fail(st.error());
  if (!config.preamble_stderr.empty())
    if (auto st = out.sendChunks(terminal::kTypeStderr, config.preamble_stderr); !st) return fail(st.error());
  if (config.faults.exit_at_once) {
    if (auto st = closing.sendExit(config.exit_code, config.exit_signal); !st) return fail(st.error());
    if (!exec) return;
  }
  for (;;) {
    Message msg;
    if (auto st = protocol::Read(stream, msg); !st) {
      // An interactive shell's Admin may go away right after the exit.
      if (!(closing.exit_sent && !exec)) fail(st.error());
      return;
    }
    record(report, msg);
    const bool program_ended = closing.exit_sent;
    if (msg.Type == terminal::kTypeInput) {
      if (program_ended) continue;
      std::string_view data(reinterpret_cast<const char*>(msg.Data.data()), msg.Data.size());
      if (auto st = out.sendChunks(terminal::kTypeOutput, data); !st) return fail(st.error());
    } else if (msg.Type == terminal::kTypeEOF || (msg.Type == terminal::kTypeResize && config.exit_on_resize)) {
      if (program_ended) continue;
      if (auto st = closing.sendExit(config.exit_code, config.exit_signal); !st) return fail(st.error());
      if (!exec) return;
    } else if (msg.Type == terminal::kTypeExitAck) {
      auto over = closing.onAck();
      if (!over) return fail(over.error());
      if (*over) return;
    }
  }
}

// ---------------------------------------------------------------------------
// The process program.

struct Child {
  pid_t pid = -1;
  int in = -1;   // to the program (the pty master for a shell)
  int out = -1;  // from the program
  int err = -1;  // exec only
};

// The environment of the program: ours with TERM replaced.
std::vector<std::string> childEnvironment(const std::string& term) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.push_back("TERM=" + term);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

base::Result<Child> startExec(const OpenRequest& req) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return base::Fail(base::ErrnoError(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = req.Command;
  auto env = childEnvironment(req.Term);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, &attr, pointers(args).data(), pointers(env).data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Room for bulk output and input to queue while the other side is busy,
  // rather than a hand-over per 64 KiB (best effort: the size is capped).
  (void)::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return base::Fail(base::ErrnoError(rc, "start " + args[0]));
  }
  return Child{pid, in[1], out[0], err[0]};
}

base::Result<Child> startShell(const OpenRequest& req) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(req.Rows);
  ws.ws_col = static_cast<unsigned short>(req.Cols);
  auto env = childEnvironment(req.Term);
  auto envp = pointers(env);
  char sh[] = "/bin/sh";
  char* argv[] = {sh, nullptr};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return base::Fail(base::ErrnoError(errno, "forkpty"));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::execve(sh, argv, envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return Child{pid, master, master, -1};
}

// Copies the program's output until its end (EIO on a pty whose last
// writer is gone counts as the end too).
// What one read gives (room for a few messages) leaves in one write.
void pump(int fd, std::string_view type, Sender& out) {
  std::vector<char> buf(8 * terminal::kMaxOutputChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!out.sendChunks(type, std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

// Waits for the program's end without reaping it, so that its pid stays
// valid for kill until the caller reaps it.
void awaitChild(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::pair<int32_t, int32_t> reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

void writeAll(int fd, const codec::Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program stopped reading
    done += static_cast<size_t>(n);
  }
}

void serveProcess(netio::Conn& stream, const OpenRequest& req, const TerminalConfig& config, bool exec, Sender& out,
                  TerminalReport& report) {
  auto child = exec ? startExec(req) : startShell(req);
  if (!child) {
    report.error = child.error().Text();
    (void)out.send(Message{.Type = std::string(terminal::kTypeExit), .ExitCode = 127});
    return;
  }
  Closing closing{config.faults, out, exec};
  std::mutex mu;
  std::string exit_error;
  bool reaped = false;
  // The output side: pumps until the program's end, then the exit. For a
  // shell the exchange ends there, so the reading below is woken.
  std::thread waiter([&] {
    std::thread err_pump;
    if (child->err >= 0) err_pump = std::thread(pump, child->err, terminal::kTypeStderr, std::ref(out));
    pump(child->out, terminal::kTypeOutput, out);
    if (err_pump.joinable()) err_pump.join();
    awaitChild(child->pid);
    std::lock_guard lk(mu);
    auto [code, sig] = reapChild(child->pid);
    reaped = true;
    if (auto st = closing.sendExit(code, sig); !st) exit_error = st.error().Text();
    if (!exec) (void)stream.SetReadDeadline(netio::Clock::now());
  });
  int in = child->in;
  // Input that arrived together goes to the program in one write: it is
  // held only while the next message is already at hand whole, never
  // across a read that may wait.
  base::BufferedReader from(stream, 256 * 1024);
  codec::Bytes held;
  auto handOver = [&] {
    if (in >= 0 && !held.empty()) writeAll(in, held);
    held.clear();
  };
  for (;;) {
    if (!protocol::WholeFrameAt(from.Peek()) || held.size() >= (256u << 10)) handOver();
    Message msg;
    if (!protocol::Read(from, msg)) break;
    record(report, msg);
    if (msg.Type != terminal::kTypeInput) handOver();
    if (msg.Type == terminal::kTypeInput) {
      held.insert(held.end(), msg.Data.begin(), msg.Data.end());
    } else if (msg.Type == terminal::kTypeEOF) {
      if (exec && in >= 0) {
        ::close(in);
        in = -1;
      }
    } else if (msg.Type == terminal::kTypeResize) {
      if (!exec) (void)platform::SetWindowSize(child->in, {msg.Rows, msg.Cols});
    } else if (msg.Type == terminal::kTypeExitAck) {
      std::lock_guard lk(mu);
      auto over = closing.onAck();
      if (!over) {
        report.error = over.error().Text();
        break;
      }
      if (*over) break;
    }
  }
  handOver();
  // The Admin is gone or done: end the program if it still runs.
  {
    std::lock_guard lk(mu);
    if (!reaped) ::kill(child->pid, SIGHUP);
  }
  if (exec && in >= 0) ::close(in);
  waiter.join();
  if (report.error.empty()) report.error = exit_error;
  ::close(child->out);
  if (child->err >= 0) ::close(child->err);
}

}  // namespace

TerminalReport ServeTerminal(const base::Context& ctx, netio::Conn& stream, const std::string& session_id,
                             const TerminalConfig& config) {
  TerminalReport report;
  const TerminalFaults& f = config.faults;
  if (auto st = protocol::Read(stream, report.request); !st) {
    report.error = "read open request: " + st.error().Text();
    return report;
  }
  const OpenRequest& req = report.request;
  if (f.silent_open) {
    Interrupt watch(ctx, stream);
    if (f.on_silent) f.on_silent("open");
    Message ignored;
    (void)protocol::Read(stream, ignored);
    watch.Stop();
    return report;
  }
  OpenResponse resp{.Version = f.response_version.value_or(req.Version),
                    .RequestID = f.response_request_id.value_or(req.RequestID),
                    .Accepted = !f.refuse,
                    .ReasonCode = f.refuse ? f.reason_code : std::string(),
                    .SessionID = f.response_session_id.value_or(session_id)};
  if (auto st = terminal::validateOpenRequest(req); !st && !f.refuse) {
    resp.Accepted = false;
    resp.ReasonCode = "invalid-request";
    report.error = st.error().Text();
  }
  if (auto st = protocol::Write(stream, resp); !st) {
    report.error = "write open response: " + st.error().Text();
    return report;
  }
  if (!resp.Accepted) return report;

  Interrupt watch(ctx, stream);
  const bool exec = req.Version == terminal::kExecVersion;
  Sender out(stream, f.message_version);
  if (auto st = sendOpeningFaults(f, out); !st) {
    report.error = st.error().Text();
  } else if (config.program == TerminalProgram::kProcess) {
    serveProcess(stream, req, config, exec, out, report);
  } else {
    serveEcho(stream, config, exec, out, report);
  }
  watch.Stop();
  return report;
}

}  // namespace brantel::testagent
