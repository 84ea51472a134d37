// exec and shell with the real executable, up to the session: usage, the
// desktop configuration, the selector, the local pairing check and the
// explicit relay flags, with exact output and exit codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

// The usage line that follows "brantel: " on standard error when exec has no device or cannot
// parse its flags; the Usage test expects it with exit 64 both for a bare "exec" and for "exec
// -config box".
const std::string kExecUsage =
    "usage: brantel exec DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION] -- COMMAND [ARG ...]";
// The one message shared by three exec refusals: no command after the device, a timeout past 30m
// (31m is refused) and a max output of 0. The bounds check therefore runs after parsing and before
// any file is read.
const std::string kExecBounds = "exec requires a command, a timeout up to 30m, and max output up to 64 MiB";
const std::string kShellUsage =
    "usage: brantel shell DEVICE [--config PATH] [--connect-timeout DURATION] [--timeout DURATION]";

// Each test gets a fresh TempHome, and no relay or Agent is started. Every expected result here is
// therefore decided locally, before a session could open.
class ExecShellTest : public ::testing::Test {
 protected:
  // The result is discarded because most tests never start the Core broker. The stop runs after
  // every test all the same, in case one of the runs started it.
  void TearDown() override { (void)run({"core", "stop"}); }
  // Every run gets the private home's environment, so the executable reads only this test's
  // configuration and state.
  RunResult run(const std::vector<std::string>& args) { return RunBrantel(args, home_.Env()); }
  // The spawn and timeout checks are ASSERTs so that a run that never finished is not also
  // reported as a wrong exit code. SCOPED_TRACE prints the argument list, which tells apart the
  // many calls in one test.
  void expectRun(const std::vector<std::string>& args, int exitCode, const std::string& out, const std::string& err) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(args);
    ASSERT_EQ(r.spawnError, "");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }
  // A desktop configuration with one device and no local state behind it.
  std::string writeConfig() {
    // Writes to the default desktop configuration path, which is why "shell nobody" below needs no
    // --config. The state and key paths are absolute, under a home that holds no admin state. The
    // relay at port 9 and the missing token file are never reached, because every test expects a
    // failure earlier. Returns the written path.
    return home_.WriteFile(".config/brantel/desktop/config.json",
                           R"({"state_path": ")" + home_.Path() + R"(/admin/state.json", "key_dir": ")" + home_.Path() +
                               R"(/admin/keys", "key_store": "file", "connections": [{"subject": "Box", "instance": "i1",
                               "relay_url": "wss://127.0.0.1:9/", "route": "r", "token_file": "/nonexistent/token"}]})");
  }
  TempHome home_;
};

// Usage failures all exit 64. An unknown flag is echoed with a single dash. With --json the same
// failure becomes an envelope on standard error (category usage, code invalid_arguments), even
// though "ls" has no "--" before it.
TEST_F(ExecShellTest, Usage) {
  expectRun({"exec"}, 64, "", "brantel: " + kExecUsage + "\n");
  expectRun({"exec", "-config", "box"}, 64, "", "brantel: " + kExecUsage + "\n");
  expectRun({"exec", "box"}, 64, "", "brantel: " + kExecBounds + "\n");
  expectRun({"exec", "box", "--timeout", "31m", "--", "ls"}, 64, "", "brantel: " + kExecBounds + "\n");
  expectRun({"exec", "box", "--max-output", "0", "--", "ls"}, 64, "", "brantel: " + kExecBounds + "\n");
  expectRun({"exec", "box", "--nope"}, 64, "", "brantel: flag provided but not defined: -nope\n");
  expectRun({"exec", "box", "--json", "--max-output", "0", "ls"}, 64, "",
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","error":{"category":"usage",)"
            R"("code":"invalid_arguments","message":")" + kExecBounds + R"(","retryable":false}})" "\n");
  // An extra positional word after the device breaks the shell usage, and --help is treated as an
  // error rather than printing help.
  expectRun({"shell", "box", "extra"}, 64, "", "brantel: " + kShellUsage + "\n");
  expectRun({"shell", "box", "--help"}, 64, "", "brantel: flag: help requested\n");
  // Durations are checked before any file is read.
  expectRun({"shell", "box", "--timeout", "0s"}, 64, "",
            "brantel: shell requires connect timeout up to 5m and lifetime up to 30m\n");
}

// Before writeConfig there is no file at the default path. exec and shell both exit 78 with the
// stat error, and JSON mode classifies it as configuration/config_unavailable.
TEST_F(ExecShellTest, DesktopConfigurationAndSelector) {
  const std::string missing = home_.DesktopConfigPath();
  const std::string load_error =
      "load local Brantel device configuration: stat " + missing + ": no such file or directory";
  expectRun({"exec", "box", "--", "ls"}, 78, "", "brantel: " + load_error + "\n");
  expectRun({"shell", "box"}, 78, "", "brantel: " + load_error + "\n");
  expectRun({"exec", "box", "--json", "--", "ls"}, 78, "",
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","error":{"category":"configuration",)"
            R"("code":"config_unavailable","message":")" + load_error + R"(","retryable":false}})" "\n");

  // Once a configuration exists, a selector that matches no profile is an identity refusal, 77,
  // both with an explicit --config and through the default path.
  const std::string path = writeConfig();
  expectRun({"exec", "nobody", "--config", path, "--", "ls"}, 77, "",
            "brantel: device \"nobody\" has no local connection profile\n");
  expectRun({"shell", "nobody"}, 77, "", "brantel: device \"nobody\" has no local connection profile\n");
}

// "Box@i1" (subject and instance) and "i1" (instance alone) both select the single profile. Its
// state_path names no file, so each run stops at 77 before a session opens. Only the prefix of the
// message is checked.
TEST_F(ExecShellTest, LocalStateIsCheckedBeforeAnySession) {
  writeConfig();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"exec", "Box@i1", "--", "ls"}, {"shell", "i1"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 77) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("brantel: ")) << r.err;
  }
  // The same state failure in JSON mode carries category identity and code
  // identity_state_unavailable. It is found as a substring of standard error, not parsed.
  RunResult json = run({"exec", "i1", "--json", "--", "ls"});
  EXPECT_EQ(json.exitCode, 77);
  EXPECT_NE(json.err.find(R"("category":"identity","code":"identity_state_unavailable")"), std::string::npos)
      << json.err;
}

// Without a device, shell takes the explicit relay road, whose missing flags exit 1 rather than
// 64. A 0s connect timeout counts as missing, 6m is past five minutes, and a stray positional word
// falls back to the shell usage with exit 64.
TEST_F(ExecShellTest, ShellExplicitRelayRoad) {
  expectRun({"shell"}, 1, "",
            "brantel: --relay, --route, --token-file, and a positive --connect-timeout are required\n");
  expectRun({"shell", "--relay", "wss://127.0.0.1:9/", "--route", "r", "--token-file", "/t", "--connect-timeout",
             "0s"},
            1, "", "brantel: --relay, --route, --token-file, and a positive --connect-timeout are required\n");
  expectRun({"shell", "--relay", "wss://127.0.0.1:9/", "--route", "r", "--token-file", "/t", "--connect-timeout",
             "6m"},
            1, "", "brantel: connect timeout must be between zero and five minutes\n");
  expectRun({"shell", "--relay", "wss://127.0.0.1:9/", "extra"}, 64, "", "brantel: " + kShellUsage + "\n");
}

}  // namespace
}  // namespace brantel::e2e
