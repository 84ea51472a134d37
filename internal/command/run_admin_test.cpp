/*
 * Tests the dispatcher and its AI gate from the outside. Each test gets a fresh temporary
 * directory as both XDG_CONFIG_HOME and HOME, writes policy files into it with chosen modes, and
 * calls RunAdmin through run(). run() reduces the status to category, code, text and exit code.
 * ssh-name-removed always fails with its own code, so seeing that code proves the gate let the
 * command through, while authorization_required or policy_unavailable proves it refused.
 */
#include "internal/command/run_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/command/command_error.h"
#include "internal/command/internal.h"

namespace brantel::command {
namespace {

namespace fs = std::filesystem;

// These are the exact texts the gate returns, compared whole.
const char kRequired[] =
    "AI authorization is enabled; use brantel ai --grant CODE. Ordinary CLI does not inherit Owner access; "
    "manage devices in Pellicor";
const char kUnreadable[] = "AI access policy cannot be read; repair it in Pellicor Settings";
const char kUnsafe[] = "AI authorization file has unsafe type, permissions or size";
const char kOn[] = R"({"ai_authorization":{"enabled":true}})";
const char kOff[] = R"({"ai_authorization":{"enabled":false}})";

// Each test gets its own configuration directory through XDG_CONFIG_HOME.
class RunAdminTest : public ::testing::Test {
 protected:
  // The old values are saved first so that TearDown can put them back. mkdtemp both creates the
  // directory and fills in a unique name. HOME is redirected too, so the $HOME/.config fallback
  // also stays inside the test directory.
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) oldXDG_ = v;
    if (const char* v = std::getenv("HOME")) oldHome_ = v;
    char tmpl[] = "/tmp/run-admin-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_CONFIG_HOME", oldXDG_);
    restore("HOME", oldHome_);
    fs::remove_all(dir_);
  }
  // A variable that was unset before the test is unset again rather than set to empty.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }

  // Parent directories are created and the body is written as raw bytes, then the mode is applied.
  // The default is 0600, because the tests show that 0640 and 0644 make a policy unreadable or
  // unsafe.
  std::string write(const std::string& rel, const std::string& body, mode_t mode = 0600) {
    fs::path path = fs::path(dir_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << body;
    chmod(path.c_str(), mode);
    return path.string();
  }
  // The default policy lives at <config home>/brantel/desktop/config.json.
  void defaultPolicy(const std::string& body, mode_t mode = 0600) {
    write("brantel/desktop/config.json", body, mode);
  }

  std::string dir_;
  std::optional<std::string> oldXDG_, oldHome_;
};

struct Outcome {
  std::string category, code, text;
  int exit;
};

// Success maps to empty strings and exit 0. Category and code stay empty when the chain has no
// command error.
Outcome run(const Args& args) {
  auto st = RunAdmin(args);
  if (st) return {"", "", "", 0};
  const commandError* ce = FindCommandError(st.error());
  return {ce ? ce->category : "", ce ? ce->code : "", st.error().Text(), ExitCode(st.error())};
}

// Every gate refusal has category authorization and exit 77, and the test also checks the code and
// the exact text.
void expectRefused(const Args& args, const char* code, const std::string& text) {
  Outcome o = run(args);
  EXPECT_EQ(o.category, "authorization");
  EXPECT_EQ(o.code, code);
  EXPECT_EQ(o.text, text);
  EXPECT_EQ(o.exit, 77);
}

// Through the gate: ssh-name-removed then always fails with its own error,
// whatever follows it, which makes it the probe for "the command ran".
void expectRan(const Args& args) {
  ASSERT_EQ(args[0], "ssh-name-removed");
  Outcome o = run(args);
  EXPECT_EQ(o.code, "ssh_name_removed");
}

// Exempt forms: whatever the command itself does, the gate did not refuse.
void expectNotGated(const Args& args) {
  Outcome o = run(args);
  EXPECT_NE(o.code, "authorization_required");
  EXPECT_NE(o.code, "policy_unavailable");
}

TEST_F(RunAdminTest, NoArgumentsIsUsage) {
  Outcome o = run({});
  EXPECT_EQ(o.category, "usage");
  EXPECT_EQ(o.code, "missing_command");
  EXPECT_EQ(o.exit, 64);
  // The total length is pinned as well, at 135 characters.
  EXPECT_EQ(o.text,
            "usage: brantel version|devices|inspect|exec|action|identity|device|pairing|authorization|diagnose|"
            "soak|shell|file|tunnel|ssh|ssh-config");
  EXPECT_EQ(o.text.size(), 135u);
}

// No case folding or prefix matching takes place. When quoted, the word's quote and newline are
// escaped.
TEST_F(RunAdminTest, UnknownWordsAreQuoted) {
  struct Case {
    const char* word;
    const char* text;
  };
  const Case cases[] = {
      {"", R"(unknown command "")"},
      {"Version", R"(unknown command "Version")"},
      {"AI", R"(unknown command "AI")"},
      {"ais", R"(unknown command "ais")"},
      {"say \"hi\"\n", R"(unknown command "say \"hi\"\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Outcome o = run({c.word});
    EXPECT_EQ(o.category, "usage");
    EXPECT_EQ(o.code, "unknown_command");
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.exit, 64);
  }
}

// No policy file exists here, so the gate lets each word through. Whatever the command then does
// with no arguments, it is never unknown_command. "ai" is found even though it is not in
// kCommands.
TEST_F(RunAdminTest, EveryCommandWordIsKnown) {
  for (const char* word : {"devices", "inspect", "exec", "action", "identity", "device", "pairing",
                           "authorization", "diagnose", "soak", "shell", "file", "tunnel", "core", "ssh",
                           "ssh-config", "ssh-proxy", "ai"}) {
    SCOPED_TRACE(word);
    Outcome o = run({word});
    EXPECT_NE(o.code, "unknown_command");
  }
}

TEST_F(RunAdminTest, SSHNameRemovedAlwaysFails) {
  for (const Args& args : {Args{"ssh-name-removed"}, Args{"ssh-name-removed", "-W", "host:22"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.category, "identity");
    EXPECT_EQ(o.code, "ssh_name_removed");
    EXPECT_EQ(o.text, "SSH name was removed; copy the current device SSH command from Brantel");
    EXPECT_EQ(o.exit, 77);
  }
  defaultPolicy(kOn);
  // The gate runs before the command, so an enforcing policy refuses even this always-failing
  // command.
  expectRefused({"ssh-name-removed"}, "authorization_required", kRequired);
}

TEST_F(RunAdminTest, GateWithTheDefaultFile) {
  // Missing or off: the command runs.
  expectRan({"ssh-name-removed"});
  defaultPolicy(kOff);
  expectRan({"ssh-name-removed"});
  defaultPolicy(kOn);
  expectRefused({"devices"}, "authorization_required", kRequired);
  // Before the command's own argument checks.
  expectRefused({"exec"}, "authorization_required", kRequired);
  // Gated, then unknown only when allowed through.
  expectRefused({"AI"}, "authorization_required", kRequired);
  expectRefused({"Version"}, "authorization_required", kRequired);
  expectRefused({""}, "authorization_required", kRequired);
}

// Malformed JSON, mode 0640, a second key that differs only in case, an empty body and a
// non-boolean "enabled" all make the default file unreadable. Each gives policy_unavailable with
// the fixed message.
TEST_F(RunAdminTest, UnreadableDefaultFileRefusesWithTheFixedMessage) {
  const std::pair<const char*, mode_t> bodies[] = {
      {"{", 0600}, {kOff, 0640}, {R"({"ai_authorization":{"enabled":false},"AI_authorization":null})", 0600},
      {"", 0600},  {R"({"ai_authorization":{"enabled":"no"}})", 0600}};
  for (const auto& [body, mode] : bodies) {
    SCOPED_TRACE(body);
    defaultPolicy(body, mode);
    expectRefused({"devices"}, "policy_unavailable", kUnreadable);
    // Even when a named file is readable and off.
    std::string other = write("other.json", kOff);
    // A readable, off file named with --config does not override an unreadable default.
    expectRefused({"devices", "--config", other}, "policy_unavailable", kUnreadable);
  }
}

// The fixture already redirects HOME. This test saves and restores it once more around its own
// change.
TEST_F(RunAdminTest, RelativeConfigurationHomeIsIgnored) {
  // A relative XDG_CONFIG_HOME is not used: the default file is then the
  // one under $HOME/.config.
  const char* oldHome = std::getenv("HOME");
  std::string home = oldHome ? oldHome : "";
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);
  write(".config/brantel/desktop/config.json", kOn);
  expectRefused({"devices"}, "authorization_required", kRequired);
  if (oldHome) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(RunAdminTest, ExemptForms) {
  defaultPolicy("not json");
  write("unsafe", kOn, 0644);
  // version never reads a named path (its own parser then refuses the flag).
  Outcome v = run({"version", "--config", dir_ + "/unsafe"});
  EXPECT_EQ(v.exit, 1);
  EXPECT_EQ(v.text, "flag provided but not defined: -config");
  expectNotGated({"core", "status"});
  expectNotGated({"core", "stop"});
  expectNotGated({"ai", "--config", dir_ + "/unsafe"});
  // Only exactly two words are exempt, so adding --json, another subcommand or leaving "core"
  // alone is gated, and here is refused as unreadable.
  expectRefused({"core", "status", "--json"}, "policy_unavailable", kUnreadable);
  expectRefused({"core", "start"}, "policy_unavailable", kUnreadable);
  expectRefused({"core", "serve", "/tmp/sock"}, "policy_unavailable", kUnreadable);
  expectRefused({"core"}, "policy_unavailable", kUnreadable);
}

// Every --config value is read, in the -config, --config, -config= and --config= forms, and
// anywhere before "--" but not after it. An empty value after "=", a trailing flag with no value,
// and the command word itself are not treated as paths. A missing file counts as off. Any
// enforcing file refuses, and any unsafe file, symlink or duplicate member makes the policy
// unavailable, regardless of the order of the files. In "--config --config X" the second word is
// read as a path and is also treated as a flag, so X is read as well.
TEST_F(RunAdminTest, GateReadsEveryNamedFile) {
  std::string on = write("on.json", kOn);
  std::string off = write("off.json", kOff);
  std::string unsafe = write("unsafe.json", kOff, 0644);
  std::string missing = dir_ + "/missing.json";
  std::string dup = write("dup.json", R"({"ai_authorization":{"enabled":true},"ai_authorization":null})");
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(symlink(off.c_str(), link.c_str()), 0);
  std::string dashed = write("-dashed.json", kOn);

  struct Case {
    const char* name;
    Args args;
    const char* code;  // nullptr: runs
    std::string text;
  };
  const Case cases[] = {
      {"off", {"ssh-name-removed", "--config", off}, nullptr, ""},
      {"missing is off", {"ssh-name-removed", "--config", missing}, nullptr, ""},
      {"on", {"ssh-name-removed", "--config", on}, "authorization_required", kRequired},
      {"single dash", {"ssh-name-removed", "-config", on}, "authorization_required", kRequired},
      {"equals", {"ssh-name-removed", "--config=" + on}, "authorization_required", kRequired},
      {"single dash equals", {"ssh-name-removed", "-config=" + on}, "authorization_required", kRequired},
      {"anywhere before --", {"ssh-name-removed", "dev", "x", "--config", on, "--", "ls"}, "authorization_required", kRequired},
      {"after -- not examined", {"ssh-name-removed", "dev", "--", "--config", on}, nullptr, ""},
      {"empty after equals", {"ssh-name-removed", "--config="}, nullptr, ""},
      {"last word", {"ssh-name-removed", "--config"}, nullptr, ""},
      {"command word not examined", {"--config", on}, "unknown_command", R"(unknown command "--config")"},
      {"path in a name with a dash", {"ssh-name-removed", "--config", dashed}, "authorization_required", kRequired},
      {"unsafe", {"ssh-name-removed", "--config", unsafe}, "policy_unavailable", kUnsafe},
      {"symlink", {"ssh-name-removed", "-config=" + link}, "policy_unavailable", kUnsafe},
      {"duplicate", {"ssh-name-removed", "--config", dup}, "policy_unavailable", "duplicate JSON member"},
      {"unreadable second after enforcing first",
       {"ssh-name-removed", "--config", on, "--config", unsafe},
       "policy_unavailable",
       kUnsafe},
      {"enforcing second", {"ssh-name-removed", "--config", off, "--config=" + on}, "authorization_required", kRequired},
      // "--config --config X": the second word is a path (missing here) and
      // is then itself examined, so X is read as well.
      {"flag as path", {"ssh-name-removed", "--config", "--config", on}, "authorization_required", kRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    // A null code means the gate passed, which is confirmed by ssh-name-removed's own code.
    if (!c.code) {
      EXPECT_EQ(o.code, "ssh_name_removed");
      continue;
    }
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.text, c.text);
  }
}

}  // namespace
}  // namespace brantel::command
