/*
 * Tests how a failure reaches the user at the entry point. operationName picks the operation word
 * from the arguments, and wantsJSON decides whether JSON mode is on. writeMachine serializes the
 * envelope in a fixed key order. RenderError chooses between printing nothing, writing an envelope
 * and writing one escaped text line. Each expected envelope is compared byte for byte, newline
 * included, so key order, escaping and omitted parts are all pinned.
 */
#include "internal/command/output.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/command/command_error.h"
#include "internal/command/internal.h"

namespace brantel::command {
namespace {

// For "file", the subcommand is recognised as either the second or the third word, so a device
// word may come between, and it is joined with a dot. An unrecognised or missing subcommand leaves
// just "file". Empty arguments give "unknown". Any other first word is returned as it stands, even
// the empty string.
TEST(OutputTest, OperationName) {
  struct Case {
    Args args;
    const char* want;
  };
  const Case cases[] = {
      {{}, "unknown"},
      {{"exec", "dev", "--", "ls"}, "exec"},
      {{"action", "dev", "service.status"}, "action"},
      {{"frobnicate"}, "frobnicate"},
      {{""}, ""},
      {{"file", "list", "/tmp"}, "file.list"},
      {{"file", "dev", "list", "/tmp"}, "file.list"},
      {{"file", "dev", "download", "/a", "b"}, "file.download"},
      {{"file", "edit"}, "file.edit"},
      {{"file", "dev", "bogus"}, "file"},
      {{"file"}, "file"},
      {{"file", "dev"}, "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(operationName(c.args), c.want);
  }
}

// Only the exact word "--json" counts, and only before "--", because words after it belong to the
// remote command. "-json" and "--json=true" are not accepted.
TEST(OutputTest, WantsJSON) {
  EXPECT_TRUE(wantsJSON({"devices", "--json"}));
  EXPECT_TRUE(wantsJSON({"--json"}));
  EXPECT_FALSE(wantsJSON({"exec", "dev", "--", "--json"}));
  EXPECT_FALSE(wantsJSON({"devices", "-json"}));
  EXPECT_FALSE(wantsJSON({"devices", "--json=true"}));
  EXPECT_FALSE(wantsJSON({}));
}

// Keys come in the order schema, ok, operation, device, result. The result keeps its insertion
// order (n before a), and "<&>" is written as is because HTML escaping is off. In the bare case,
// absent parts are omitted entirely, even with ok false and an empty operation.
TEST(OutputTest, WriteMachineKeyOrderAndOptionalParts) {
  std::ostringstream out;
  ASSERT_TRUE(writeMachine(out, kSchema, true, "inspect", machineDevice{"alice", "laptop"},
                           nlohmann::ordered_json{{"n", 1}, {"a", "<&>"}}, std::nullopt));
  EXPECT_EQ(out.str(),
            R"({"schema":"brantel.cli/v1","ok":true,"operation":"inspect","device":{"subject":"alice","instance":"laptop"},"result":{"n":1,"a":"<&>"}})"
            "\n");

  std::ostringstream bare;
  ASSERT_TRUE(writeMachine(bare, kSchema, false, "", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(bare.str(), R"({"schema":"brantel.cli/v1","ok":false,"operation":""})" "\n");
}

TEST(OutputTest, WriteMachineReportsAFailedWrite) {
  std::ostringstream out;
  // badbit makes the stream reject the write, so the returned status carries an error.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(writeMachine(out, kSchema, true, "x", std::nullopt, std::nullopt, std::nullopt).has_value());
}

TEST(OutputTest, EnvelopeTextIsValidUTF8) {
  std::ostringstream out;
  RenderError({"--json"}, base::Error("bad \xff byte \u2028"), out);
  EXPECT_EQ(out.str(),
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"--json","error":{"category":"internal","code":"operation_failed","message":"bad \ufffd byte \u2028","retryable":false}})"
            "\n");
}

TEST(OutputTest, RenderErrorAsText) {
  std::ostringstream out;
  // "--json" after "--" does not turn on JSON mode, so the text form is written.
  RenderError({"exec", "dev", "--", "--json"}, base::Error("boom"), out);
  EXPECT_EQ(out.str(), "brantel: boom\n");
  // A remote code inside the text can neither drive the terminal nor
  // forge a line.
  out.str("");
  // ESC and newline are written as \x1b and \x0a, so the whole error stays on one "brantel:" line.
  RenderError({"exec", "dev"}, base::Error("denied: x\x1b[2J\nbrantel: ok"), out);
  EXPECT_EQ(out.str(), "brantel: denied: x\\x1b[2J\\x0abrantel: ok\n");
}

TEST(OutputTest, RenderErrorAsEnvelope) {
  std::ostringstream out;
  base::Error err = cliError(kCategoryRemote, "action_failed", kExitSoftware, base::Error("a <b> & \"c\"\n"));
  // The operation is "file.list" even with the device word between. In the message only the quote
  // and the newline are escaped.
  RenderError({"file", "dev", "list", "/x", "--json"}, err, out);
  EXPECT_EQ(out.str(),
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"file.list","error":{"category":"remote","code":"action_failed","message":"a <b> & \"c\"\n","retryable":false}})"
            "\n");
}

TEST(OutputTest, RenderPlainErrorAsInternalEnvelope) {
  std::ostringstream out;
  RenderError({"--json", "version", "x"}, base::Error("version accepts no positional arguments"), out);
  EXPECT_EQ(out.str(),
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"--json","error":{"category":"internal","code":"operation_failed","message":"version accepts no positional arguments","retryable":false}})"
            "\n");
}

TEST(OutputTest, RetryableShowsInEnvelope) {
  commandError ce;
  ce.err = base::Error("busy");
  ce.category = kCategoryTransport;
  ce.code = "session_failed";
  ce.exitCode = 69;
  ce.retryable = true;
  std::ostringstream out;
  // Category, code and retryable come from the command error inside the wrap, while the message is
  // the full chain text, "list: busy".
  RenderError({"devices", "--json"}, base::Wrap("list", MakeCommandError(ce)), out);
  EXPECT_EQ(out.str(),
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"devices","error":{"category":"transport","code":"session_failed","message":"list: busy","retryable":true}})"
            "\n");
}

TEST(OutputTest, SilentErrorsPrintNothing) {
  for (const Args& args : {Args{"exec", "dev", "--", "false"}, Args{"exec", "--json", "dev"}}) {
    std::ostringstream out;
    // The second argument list has "--json" before the device, so JSON mode does not bring output
    // back either.
    RenderError(args, silentExit(3), out);
    RenderError(args, base::Wrap("exec", silentExit(3)), out);
    // Silent anywhere in the chain, even behind another command error.
    RenderError(args, cliError(kCategoryRemote, "x", 70, silentExit(2)), out);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace brantel::command
