// The runner itself: later end-to-end tests rely on it to pass input, keep
// the two output streams apart and stop a program that hangs.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

// The runner passes nothing inherited, so these options start from BaseEnvironment to keep PATH
// and the sanitizers' options for the child.
RunOptions withEnv() {
  RunOptions o;
  o.env = BaseEnvironment();
  return o;
}

TEST(RunTest, SeparatesStreamsAndExitStatus) {
  RunResult r = RunProgram("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, withEnv());
  EXPECT_EQ(r.spawnError, "");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunTest, PassesOnlyTheGivenEnvironment) {
  RunOptions o;
  o.env = {{"ONLY", "this"}};
  // env prints its whole environment, so any inherited variable would show up beside the one
  // given.
  RunResult r = RunProgram("/usr/bin/env", {}, o);
  EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(RunTest, LargeInputAndOutputDoNotDeadlock) {
  RunOptions o = withEnv();
  // 4 << 20 is 4 MiB, far more than a pipe holds: cat blocks on its output unless the runner reads
  // it while still writing input.
  o.input = std::string(4 << 20, 'x');
  RunResult r = RunProgram("/bin/cat", {}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), o.input->size());
  EXPECT_EQ(r.out, *o.input);
}

TEST(RunTest, WithoutInputStandardInputIsEmpty) {
  // With no input the child reads /dev/null, so cat sees end of file at once.
  RunResult r = RunProgram("/bin/cat", {}, withEnv());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunTest, KillsAProgramThatOutlivesItsTimeout) {
  RunOptions o = withEnv();
  o.timeout = std::chrono::milliseconds(200);
  // 600 seconds against a 200 ms timeout forces the SIGKILL path, which reports exit code -1.
  RunResult r = RunProgram("/bin/sleep", {"600"}, o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
}

TEST(RunTest, ReportsAMissingProgram) {
  RunResult r = RunProgram("/nonexistent/program", {}, withEnv());
  EXPECT_NE(r.spawnError, "");
}

}  // namespace
}  // namespace brantel::e2e
