#include "internal/platform/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace brantel::platform {
namespace {

using namespace std::chrono_literals;

// Before main, like the program does before any thread exists.
const bool kSignalsReady = InitSignals().has_value();

TEST(Signals, SubscribedSignalCancelsContext) {
  ASSERT_TRUE(kSignalsReady);
  auto [ctx, stop] = NotifyContext(base::Background(), {SIGINT, SIGTERM});
  auto [other, stop_other] = NotifyContext(base::Background(), {SIGHUP, SIGTERM});
  ASSERT_FALSE(ctx.Done());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(ctx.WaitFor(30s));
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrCanceled()));
  EXPECT_FALSE(other.WaitFor(100ms));  // asked only for SIGHUP and SIGTERM

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(other.WaitFor(30s));
  stop();
  stop_other();
}

TEST(Signals, StopCancelsAndUnsubscribes) {
  auto [ctx, stop] = NotifyContext(base::Background());
  stop();
  EXPECT_TRUE(ctx.Done());
  stop();  // idempotent
}

TEST(Signals, InterruptAndQuitDoNothingWhileAGuardLives) {
  auto [ctx, stop] = NotifyContext(base::Background());
  {
    InterruptsIgnored guard;
    {
      InterruptsIgnored nested;
    }
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
    EXPECT_FALSE(ctx.WaitFor(300ms));
  }
  // One raised just before a guard ends, which the signal thread takes only
  // after the end, was raised while it lived: ignored as well.
  for (int i = 0; i < 100; ++i) {
    InterruptsIgnored guard;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  }
  EXPECT_FALSE(ctx.WaitFor(100ms));
  // After the end, the key is the command's again.
  struct sigaction quit {};
  ASSERT_EQ(::sigaction(SIGQUIT, nullptr, &quit), 0);
  EXPECT_EQ(quit.sa_handler, SIG_DFL);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(ctx.WaitFor(30s));
  stop();
}

TEST(Signals, SigpipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// Runs in a child process (started by the next test): only SIGINT and
// SIGTERM are watched, so SIGHUP must end the process by default action.
TEST(Signals, ChildUnwatchedSignalTakesDefaultAction) {
  if (std::getenv("BRANTEL_SIGNALS_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  auto [ctx, stop] = NotifyContext(base::Background(), {SIGINT, SIGTERM});
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(30s);
  std::_Exit(3);  // still alive: wrong
}

TEST(Signals, UnwatchedSignalEndsTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("BRANTEL_SIGNALS_CHILD", "1", 1);
    ::execl("/proc/self/exe", "platform_test", "--gtest_filter=Signals.ChildUnwatchedSignalTakesDefaultAction",
            nullptr);
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace brantel::platform
