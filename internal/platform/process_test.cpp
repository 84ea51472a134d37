/*
 * Runs real /bin/sh children through RunCommand and Process and checks what comes back. The tests
 * cover collected output and exit status, an output cap that still drains the rest, a kill when
 * the context ends, the child's signal state and session, and redirection to descriptors and
 * files. They also cover the errno kept from a failed start, and the kill and reap of a Process
 * destroyed before it was waited for. Shell builds the shared Command. Tests that pass it
 * unchanged rely on it piping both output streams.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"

namespace brantel::platform {
namespace {

using namespace std::chrono_literals;

// Piping both stdout and stderr is what lets RunCommand fill Out and Err. Callers set Stdin, Dir,
// Env or NewSession on the returned copy.
Command Shell(std::string script) {
  Command c;
  c.Program = "/bin/sh";
  c.Args = {"-c", std::move(script)};
  c.Stdout = Stdio::Pipe();
  c.Stderr = Stdio::Pipe();
  return c;
}

TEST(RunCommand, CollectsOutputsAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    bool pipe_input;
    std::string out, err;
    int code;
  };
  // 1 << 20 is 1,048,576 bytes, well above Linux's default 64 KiB pipe capacity. For the "cat"
  // case, feeding input and collecting output must therefore overlap, or both sides would block.
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"both streams and a code", "echo out; echo err >&2; exit 3", "", false, "out\n", "err\n", 3},
      {"input fed and closed", "cat", big, true, big, "", 0},
      {"empty input closed at once", "cat; echo done", "", true, "done\n", "", 0},
      // The child exits without reading: no SIGPIPE ends the caller.
      {"input left unread", "exit 0", big, true, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Shell(c.script);
    // Only the piped cases give Input somewhere to go. With an empty Input, stdin must still reach
    // end of file at once, or "cat; echo done" never prints.
    if (c.pipe_input) cmd.Stdin = Stdio::Pipe();
    RunOptions options;
    options.Input = c.input;
    auto r = RunCommand(base::Background(), cmd, options);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Out, c.out);
    EXPECT_EQ(r->Err, c.err);
    EXPECT_EQ(r->Status.Code, c.code);
    EXPECT_EQ(r->Status.Signal, 0);
    EXPECT_FALSE(r->Status.KilledOnContextEnd);
  }
}

TEST(RunCommand, KeepsAtMostTheLimitAndDrainsTheRest) {
  RunOptions options;
  // From 1,000,000 bytes only the first 1000 are kept. Success of the exit shows the other 999,000
  // were still read: the child was never left blocked on a full pipe.
  options.OutputLimit = 1000;
  auto r = RunCommand(base::Background(), Shell("head -c 1000000 /dev/zero; echo end >&2"), options);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Out.size(), 1000u);
  EXPECT_TRUE(r->OutTruncated);
  EXPECT_EQ(r->Err, "end\n");
  EXPECT_FALSE(r->ErrTruncated);
  EXPECT_TRUE(r->Status.Success());
}

TEST(RunCommand, ContextEndKillsTheChild) {
  // "exec sleep 60" makes the shell's own pid the sleeper, so the SIGKILL lands on it. A killed
  // child reports Code -1 beside its Signal.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto r = RunCommand(ctx, Shell("echo started; exec sleep 60"));
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Status.KilledOnContextEnd);
  EXPECT_EQ(r->Status.Signal, SIGKILL);
  EXPECT_EQ(r->Status.Code, -1);
}

TEST(Process, WaitKillsWhenTheContextEnds) {
  auto p = Process::Start(Shell("echo ready; exec sleep 60"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  char c = 0;
  // Reading the first byte of "ready" shows the child is running before Wait starts. The canceler
  // may fire before or during Wait, and both must end in a kill.
  ASSERT_EQ(::read(p->Stdout().Get(), &c, 1), 1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceler([&] { cancel(); });
  auto st = p->Wait(ctx);
  canceler.join();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(st->KilledOnContextEnd);
  EXPECT_EQ(st->Signal, SIGKILL);
  // Reaped: no signal can reach a reused pid, and a second wait is refused.
  auto sig = p->Signal(SIGTERM);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(base::ErrnoOf(sig.error()), ESRCH);
  EXPECT_FALSE(p->Wait().has_value());
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Block and ignore what our programs block and ignore, then look at the
  // child's own view.
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  // /proc/self here is sed's, which inherits the shell's mask and ignored set. SigBlk precedes
  // SigIgn in that file, so the two lines come out in that order.
  auto r = RunCommand(base::Background(), Shell("sed -n 's/^Sig\\(Blk\\|Ign\\):\t//p' /proc/self/status"));
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The classic signals (1-31); glibc keeps two of its own real-time
  // signals ignored in a spawned child.
  const auto classic = [](const std::string& hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffu; };
  std::istringstream lines(r->Out);
  std::string blocked, ignored;
  ASSERT_TRUE(std::getline(lines, blocked) && std::getline(lines, ignored)) << r->Out;
  EXPECT_EQ(classic(blocked), 0u) << blocked;
  EXPECT_EQ(classic(ignored), 0u) << ignored;
}

TEST(Process, NewSessionOnlyWhenAsked) {
  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session);
    // Field 6 of /proc/<pid>/stat is the session id, and $$ is the shell's pid. They are equal
    // only when the shell leads a new session.
    Command cmd = Shell("echo $$ $(cut -d' ' -f6 /proc/$$/stat)");
    cmd.NewSession = new_session;
    auto r = RunCommand(base::Background(), cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const auto space = r->Out.find(' ');
    ASSERT_NE(space, std::string::npos) << r->Out;
    const std::string pid = r->Out.substr(0, space);
    // This drops the space and the trailing newline. For "123 123\n" (size 8, space at 3) it takes
    // substr(4, 3), which is "123".
    const std::string sid = r->Out.substr(space + 1, r->Out.size() - space - 2);
    EXPECT_EQ(pid == sid, new_session) << r->Out;
  }
}

TEST(Process, StreamsToFilesAndDescriptors) {
  base::TestTempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd reader(fds[0]), writer(fds[1]);
  Command cmd = Shell("echo to-fd; echo to-file >&2; pwd >&2");
  cmd.Stdout = Stdio::Fd(writer.Get());
  cmd.Stderr = Stdio::File(dir.Join("err"), O_WRONLY | O_CREAT | O_TRUNC);
  cmd.Dir = dir.path();
  cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = RunCommand(base::Background(), cmd);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Status.Success());
  // The child has exited, so closing the last writer here means read returns 0 rather than
  // blocking if nothing was written.
  ASSERT_TRUE(writer.Close().has_value());
  char buf[64];
  const ssize_t n = ::read(reader.Get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "to-fd\n");
  auto err = RunCommand(base::Background(), Shell("cat " + dir.Join("err")));
  ASSERT_TRUE(err.has_value());
  // The one file holds both stderr writes. pwd's line proves Dir was applied as the child's
  // working directory.
  EXPECT_EQ(err->Out, "to-file\n" + dir.path() + "\n");
}

TEST(Process, StartFailuresKeepTheirErrno) {
  base::TestTempDir dir;
  Command missing;
  missing.Program = dir.Join("no-such-program");
  Command by_name;
  by_name.Program = "brantel-no-such-program";
  by_name.SearchPath = true;
  Command bad_stream = Shell("true");
  bad_stream.Stdout = Stdio::File(dir.Join("no-dir/out"), O_WRONLY | O_CREAT);
  Command bad_dir = Shell("true");
  bad_dir.Dir = dir.Join("no-dir");
  // Each of the four fails in a different place, and each must surface ENOENT rather than a
  // generic start failure.
  for (const Command* c : {&missing, &by_name, &bad_stream, &bad_dir}) {
    SCOPED_TRACE(c->Program);
    auto p = Process::Start(*c);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(base::ErrnoOf(p.error()), ENOENT) << p.error().Text();
  }
}

TEST(Process, DestroyingAnUnreapedChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto p = Process::Start(Shell("exec sleep 60"));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pid = p->Pid();
  }
  // kill with signal 0 only checks that the pid exists. An unreaped zombie would still pass, so
  // ESRCH shows the child was reaped, not merely killed.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace brantel::platform
