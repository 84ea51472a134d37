// The entry point, the dispatcher and the AI-authorization gate as a user
// sees them: exact output on both streams and exact exit codes.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

// Printed after "brantel: " on stderr, with exit 64, when no command word is given.
const std::string kUsage =
    "usage: brantel version|devices|inspect|exec|action|identity|device|pairing|authorization|diagnose|soak|"
    "shell|file|tunnel|ssh|ssh-config";
// The gate's refusal: "brantel: " plus this on stderr in text mode, or this as the envelope
// message in JSON mode, always with exit 77.
const std::string kRequired =
    "AI authorization is enabled; use brantel ai --grant CODE. Ordinary CLI does not inherit Owner access; "
    "manage devices in Pellicor";
const std::string kUnreadable = "AI access policy cannot be read; repair it in Pellicor Settings";
const std::string kUnsafe = "AI authorization file has unsafe type, permissions or size";
// kOn turns enforcement on; kOff is a readable policy with it off, used as a "good" file.
const std::string kOn = R"({"devices":[],"ai_authorization":{"enabled":true,"default_hours":4}})";
const std::string kOff = R"({"ai_authorization":{"enabled":false}})";
// What ssh-name-removed prints with exit 77; seeing it means the command ran past the gate.
const std::string kNameRemoved =
    "brantel: SSH name was removed; copy the current device SSH command from Brantel\n";

// The message is inserted verbatim, so callers pass text that is already JSON-escaped, such as
// R"(unknown command \"nope\")".
std::string envelope(const std::string& operation, const std::string& category, const std::string& code,
                     const std::string& message) {
  return R"({"schema":"brantel.cli/v1","ok":false,"operation":")" + operation + R"(","error":{"category":")" +
         category + R"(","code":")" + code + R"(","message":")" + message + R"(","retryable":false}})" + "\n";
}

// A failed ASSERT returns from this helper only, so it skips comparing fields of a run that never
// started or was cut off.
void expectRun(const RunResult& r, int exitCode, const std::string& out, const std::string& err) {
  ASSERT_EQ(r.spawnError, "");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// The exempt forms: whatever the command itself then does, the gate did not
// refuse it.
void expectNotGated(const RunResult& r) {
  ASSERT_EQ(r.spawnError, "");
  // Only the gate's two refusals are ruled out; the exit code and output of the command itself are
  // not checked.
  EXPECT_EQ(r.err.find(kRequired), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kUnreadable), std::string::npos) << r.err;
}

class CliTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) { return RunBrantel(args, home_.Env()); }
  void policy(const std::string& body, unsigned mode = 0600) {
    // Writes the default policy file at the path the gate reads when no --config is given, with
    // mode 0600 unless a case needs unsafe permissions.
    home_.WriteFile(".config/brantel/desktop/config.json", body, mode);
  }
  TempHome home_;
};

TEST_F(CliTest, NoArgumentsPrintsTheUsage) {
  expectRun(run({}), 64, "", "brantel: " + kUsage + "\n");
}

TEST_F(CliTest, UnknownWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Command words are matched case-sensitively; the unknown word is quoted with escapes, so a tab
  // becomes \t and a quote becomes \".
  const std::vector<Case> cases = {
      {{""}, "brantel: unknown command \"\"\n"},
      {{"Version"}, "brantel: unknown command \"Version\"\n"},
      {{"EXEC", "dev"}, "brantel: unknown command \"EXEC\"\n"},
      {{"Ai"}, "brantel: unknown command \"Ai\"\n"},
      {{"ai2"}, "brantel: unknown command \"ai2\"\n"},
      {{"say\t\"x\""}, "brantel: unknown command \"say\\t\\\"x\\\"\"\n"},
      {{"nope", "--", "--json"}, "brantel: unknown command \"nope\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    expectRun(run(c.args), 64, "", c.err);
  }
}

// --json switches to JSON mode only as an exact word before "--"; "-json", "--json=true" and a
// later "--json" leave text mode.
TEST_F(CliTest, JSONModeOnlyBeforeTheSeparator) {
  expectRun(run({"nope", "--json"}), 64, "", envelope("nope", "usage", "unknown_command", R"(unknown command \"nope\")"));
  // A lone "--json" is both the unknown command word and the switch, so it is named as the
  // operation.
  expectRun(run({"--json"}), 64, "",
            envelope("--json", "usage", "unknown_command", R"(unknown command \"--json\")"));
  // A plain error in JSON mode: internal / operation_failed, exit 1.
  expectRun(run({"version", "--json", "extra"}), 1, "",
            envelope("version", "internal", "operation_failed", "version accepts no positional arguments"));

  policy(kOn);
  // The operation is "file.list" whether or not a device word comes first.
  expectRun(run({"file", "dev", "list", "/tmp", "--json"}), 77, "",
            envelope("file.list", "authorization", "authorization_required", kRequired));
  expectRun(run({"file", "list", "/tmp", "--json"}), 77, "",
            envelope("file.list", "authorization", "authorization_required", kRequired));
  const std::string text = "brantel: " + kRequired + "\n";
  expectRun(run({"exec", "dev", "--", "--json"}), 77, "", text);
  expectRun(run({"exec", "dev", "-json"}), 77, "", text);
  expectRun(run({"exec", "dev", "--json=true"}), 77, "", text);
}

TEST_F(CliTest, SSHNameRemoved) {
  const std::string err = "brantel: SSH name was removed; copy the current device SSH command from Brantel\n";
  expectRun(run({"ssh-name-removed"}), 77, "", err);
  expectRun(run({"ssh-name-removed", "old-name", "22"}), 77, "", err);
  expectRun(run({"ssh-name-removed", "--json"}), 77, "",
            envelope("ssh-name-removed", "identity", "ssh_name_removed",
                     "SSH name was removed; copy the current device SSH command from Brantel"));
}

TEST_F(CliTest, GateWithTheDefaultFile) {
  // Missing, then off: the command runs.
  expectRun(run({"ssh-name-removed"}), 77, "", kNameRemoved);
  policy(kOff);
  expectRun(run({"ssh-name-removed"}), 77, "", kNameRemoved);
  // A member name in other letters is the same member: never "absent".
  policy(R"({"AI_Authorization":{"Enabled":true}})");
  expectRun(run({"ssh-name-removed"}), 77, "", "brantel: " + kRequired + "\n");

  policy(kOn);
  const std::string refused = "brantel: " + kRequired + "\n";
  // Unknown words and core forms with extra or other words are refused before dispatch, so the
  // usage errors never show.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"devices"}, {"exec"}, {"exec", "dev", "--", "ls"},
                                             {"ssh-name-removed"}, {"AI"}, {"Version"}, {"nope"},
                                             {"core"}, {"core", "start"}, {"core", "status", "now"},
                                             {"core", "stop", "now"}, {"core", "serve", "/tmp/x.sock"}}) {
    SCOPED_TRACE(args[0]);
    expectRun(run(args), 77, "", refused);
  }
  expectRun(run({"devices", "--json"}), 77, "", envelope("devices", "authorization", "authorization_required", kRequired));

  // Exempt forms run while enforcement is on.
  expectNotGated(run({"ai"}));
  expectNotGated(run({"core", "status"}));
  expectNotGated(run({"core", "stop"}));
  RunResult v = run({"version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(v.out.starts_with("brantel version=")) << v.out;
}

// Each way the default file can be unusable is a test of its own: every
// case starts seven processes, and the sanitizer builds start slowly.
struct UnreadableCase {
  const char* name;
  std::string body;
  unsigned mode;
};
// Makes gtest print the case's name instead of a byte dump of the struct.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class CliUnreadableDefaultFile : public CliTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(CliUnreadableDefaultFile, RefusesWhileTheExemptFormsRun) {
  const UnreadableCase& c = GetParam();
  const std::string refused = "brantel: " + kUnreadable + "\n";
  // A valid policy with enforcement off, written away from the default path.
  std::string good = home_.WriteFile("good.json", kOff);
  policy(c.body, c.mode);
  expectRun(run({"devices"}), 77, "", refused);
  // A readable named file does not help.
  expectRun(run({"devices", "--config", good}), 77, "", refused);
  expectRun(run({"devices", "--json"}), 77, "",
            envelope("devices", "authorization", "policy_unavailable", kUnreadable));
  // The exempt forms still run.
  EXPECT_EQ(run({"version"}).exitCode, 0);
  expectNotGated(run({"core", "stop"}));
  expectNotGated(run({"core", "status"}));
  expectNotGated(run({"ai"}));
}

// Each case makes the default file unusable: group or other read permission, truncated JSON, a
// repeated member (also when it differs only by case), a non-boolean "enabled", an empty file or
// two top-level values.
INSTANTIATE_TEST_SUITE_P(
    Files, CliUnreadableDefaultFile,
    ::testing::Values(
        UnreadableCase{"GroupReadable", kOff, 0640}, UnreadableCase{"OtherReadable", kOff, 0604},
        UnreadableCase{"InvalidJSON", "{\"ai_authorization\":", 0600},
        UnreadableCase{"DuplicateKey",
                       R"({"ai_authorization":{"enabled":false},"ai_authorization":{"enabled":false}})", 0600},
        UnreadableCase{"DuplicateKeyIgnoringCase",
                       R"({"ai_authorization":null,"Ai_Authorization":{"enabled":true}})", 0600},
        UnreadableCase{"WrongType", R"({"ai_authorization":{"enabled":1}})", 0600},
        UnreadableCase{"Empty", "", 0600}, UnreadableCase{"TwoValues", "{} {}", 0600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, DefaultFileAsASymbolicLinkOrDirectory) {
  std::string good = home_.WriteFile("good.json", kOff);
  // Written only so that the desktop directory exists for the symlink and mkdir below.
  home_.WriteFile(".config/brantel/desktop/keep", "");
  // A link to a valid file still counts as unreadable, as does a directory in the file's place.
  ASSERT_EQ(symlink(good.c_str(), home_.DesktopConfigPath().c_str()), 0);
  expectRun(run({"devices"}), 77, "", "brantel: " + kUnreadable + "\n");
  ASSERT_EQ(unlink(home_.DesktopConfigPath().c_str()), 0);
  ASSERT_EQ(mkdir(home_.DesktopConfigPath().c_str(), 0700), 0);
  expectRun(run({"devices"}), 77, "", "brantel: " + kUnreadable + "\n");
}

TEST_F(CliTest, GateWithNamedFiles) {
  std::string on = home_.WriteFile("on.json", kOn);
  std::string off = home_.WriteFile("off.json", kOff);
  std::string missing = home_.Path() + "/missing.json";
  std::string groupReadable = home_.WriteFile("group.json", kOff, 0640);
  std::string invalid = home_.WriteFile("invalid.json", "{\"ai_authorization\": {\"enabled\": tru}}");
  std::string duplicate =
      home_.WriteFile("dup.json", R"({"ai_authorization":{"enabled":false,"ENABLED":false}})");
  std::string link = home_.Path() + "/link.json";
  ASSERT_EQ(symlink(off.c_str(), link.c_str()), 0);

  const std::string ran = kNameRemoved;
  const std::string required = "brantel: " + kRequired + "\n";
  const std::string unsafe = "brantel: " + kUnsafe + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Every --config before "--" is read, in any of the four spellings. An empty value, a trailing
  // flag or one after "--" enforces nothing. Any enforcing file refuses, and any unsafe file
  // refuses with its own message even after an enforcing one.
  const std::vector<Case> cases = {
      {"off", {"ssh-name-removed", "--config", off}, 77, ran},
      {"missing", {"ssh-name-removed", "--config", missing}, 77, ran},
      {"on", {"ssh-name-removed", "--config", on}, 77, required},
      {"on, one dash", {"ssh-name-removed", "-config", on}, 77, required},
      {"on, equals", {"ssh-name-removed", "--config=" + on}, 77, required},
      {"on, one dash and equals", {"ssh-name-removed", "-config=" + on}, 77, required},
      {"empty after equals", {"ssh-name-removed", "--config="}, 77, ran},
      {"flag as last word", {"ssh-name-removed", "--config"}, 77, ran},
      {"after the separator", {"ssh-name-removed", "--", "--config", on}, 77, ran},
      {"group-readable", {"ssh-name-removed", "--config", groupReadable}, 77, unsafe},
      {"symbolic link", {"ssh-name-removed", "--config", link}, 77, unsafe},
      {"duplicate key", {"ssh-name-removed", "--config", duplicate}, 77, "brantel: duplicate JSON member\n"},
      {"second unreadable after an enforcing first", {"ssh-name-removed", "--config", on, "-config=" + link}, 77, unsafe},
      {"second enforcing", {"ssh-name-removed", "--config", off, "--config", on}, 77, required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(run(c.args), c.exit, "", c.err);
  }

  // The tokenizer's own wording is not fixed; it is shown as it is.
  RunResult r = run({"ssh-name-removed", "--config", invalid});
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_TRUE(r.err.starts_with("brantel: ")) << r.err;
  EXPECT_NE(r.err, "brantel: " + kUnreadable + "\n");
  EXPECT_EQ(r.out, "");

  // JSON mode carries the reader's message.
  expectRun(run({"devices", "--json", "--config", link}), 77, "",
            envelope("devices", "authorization", "policy_unavailable", kUnsafe));
  // version never reads the named file; its own parser refuses the flag.
  RunResult v = run({"version", "--config", groupReadable});
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_TRUE(v.err.ends_with("brantel: flag provided but not defined: -config\n")) << v.err;
}

}  // namespace
}  // namespace brantel::e2e
