/*
 * Checks that a command error keeps its cause's text and identity, that ExitCode finds the first
 * record in a wrapped or joined chain, and that silentExit clamps its status. Each test builds
 * errors directly and inspects the record through FindCommandError.
 */
#include "internal/command/command_error.h"

#include <gtest/gtest.h>

#include "internal/command/internal.h"

namespace brantel::command {
namespace {

TEST(CommandErrorTest, KeepsTheCauseTextAndIdentity) {
  base::Error cause = base::Wrap("open session", base::ErrTimeout());
  base::Error err = cliError(kCategoryTimeout, "operation_timeout", kExitUnavailable, cause);
  // The text is the cause's wrapped text, with no category or code added.
  EXPECT_EQ(err.Text(), "open session: i/o timeout");
  // The timeout sentinel is still found through the payload wrapper.
  EXPECT_TRUE(base::Is(err, base::ErrTimeout()));
  const commandError* ce = FindCommandError(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->category, "timeout");
  EXPECT_EQ(ce->code, "operation_timeout");
  EXPECT_EQ(ce->exitCode, 69);
  EXPECT_FALSE(ce->retryable);
  EXPECT_FALSE(ce->silent);
  // The record holds the same cause object, not just an error with equal text.
  EXPECT_TRUE(ce->err.SameAs(cause));
}

TEST(CommandErrorTest, WithoutACauseTheCodeIsTheText) {
  base::Error err = cliError(kCategoryUsage, "device_required", kExitUsage);
  // Without a cause, the code word is both the text and the cause.
  EXPECT_EQ(err.Text(), "device_required");
  EXPECT_EQ(ExitCode(err), 64);
}

TEST(CommandErrorTest, ExitCodeTakesTheFirstCommandErrorInTheChain) {
  base::Error inner = cliError(kCategoryTransport, "session_failed", kExitUnavailable, base::Error("reset"));
  base::Error outer = cliError(kCategoryConfiguration, "config_invalid", kExitConfig, base::Wrap("load", inner));
  // The outer record is met first, so its 78 wins over the inner 69.
  EXPECT_EQ(ExitCode(outer), 78);
  EXPECT_EQ(ExitCode(base::Wrap("run", inner)), 69);
  // The plain error in the join has no record, so the search goes on to inner and finds 69.
  EXPECT_EQ(ExitCode(base::Join({base::Error("plain"), inner})), 69);
  EXPECT_EQ(ExitCode(base::Error("plain")), 1);
}

TEST(CommandErrorTest, FlagsSetThroughTheRecord) {
  commandError ce;
  ce.err = base::Error("relay busy");
  ce.category = kCategoryRemote;
  ce.code = "session_failed";
  ce.exitCode = 69;
  ce.retryable = true;
  // MakeCommandError is the only way to set retryable, because cliError always leaves it off.
  base::Error err = MakeCommandError(ce);
  EXPECT_EQ(err.Text(), "relay busy");
  EXPECT_TRUE(FindCommandError(err)->retryable);
}

TEST(CommandErrorTest, SilentExitClampsTheStatus) {
  struct Case {
    int status, exit;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "command exited with status 1"},     {-5, 1, "command exited with status 1"},
      {1, 1, "command exited with status 1"},     {42, 42, "command exited with status 42"},
      {255, 255, "command exited with status 255"}, {300, 255, "command exited with status 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    base::Error err = silentExit(c.status);
    EXPECT_EQ(err.Text(), c.text);
    const commandError* ce = FindCommandError(err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->category, "remote");
    EXPECT_EQ(ce->code, "remote_exit");
    EXPECT_EQ(ce->exitCode, c.exit);
    EXPECT_TRUE(ce->silent);
    EXPECT_FALSE(ce->retryable);
    EXPECT_EQ(ExitCode(err), c.exit);
  }
}

}  // namespace
}  // namespace brantel::command
