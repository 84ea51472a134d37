// The managed OpenSSH configuration: the device binding and its digest, the
// rendering (against a golden file and through the real OpenSSH client),
// the quoting, and the installation's file rules.
#include "internal/ownerssh/native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/identity/identity.h"
#include "internal/keystore/keystore.h"
#include "internal/node/node.h"
#include "internal/ownerssh/internal.h"
#include "internal/platform/process.h"
#include "internal/state/state.h"

namespace brantel::ownerssh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which later
// tests use as the "before" text of a config that does not exist.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Truncates or creates the file and then sets `mode` explicitly, so the result does not depend on
// the umask; the mode is what the permission checks of Install see.
void writeFile(const std::string& path, const std::string& body, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  ::chmod(path.c_str(), mode);
}
// Searching resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop ends.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != s.npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}
// The current wall-clock time in Unix seconds, which is the same unit bindingAt's `now_unix` and
// the record's NotBefore/NotAfter fields use.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The one Agent identity every test pairs with (its keys take a moment to
// make).
const identity::Bundle& agentBundle() {
  // Built once, on first use, and shared by every test in the binary; every NativeTest pairs with
  // this same Agent identity.
  static const identity::Bundle bundle = [] {
    auto agent = identity::Generate("agent-1", "agent", "default", 0ns, std::nullopt);
    // A failed generation is reported, and an empty Bundle is returned so the fixture's later
    // assertions fail rather than crash.
    EXPECT_TRUE(agent) << agent.error().Text();
    return agent ? agent->bundle : identity::Bundle{};
  }();
  return bundle;
}

// A local Admin in a temporary directory, paired with the test Agent, and
// the desktop configuration that names it.
class NativeTest : public ::testing::Test {
 public:
  // Order matters: the local Admin state must exist before putRecord loads and saves it, and the
  // instance must be known before writeConfig names it in the desktop configuration.
  void SetUp() override {
    keys_ = std::make_shared<keystore::FileStore>(dir_.Join("keys"));
    auto local = node::Init(statePath(), keys_, "alice", "admin", "default", 0ns, std::nullopt);
    ASSERT_TRUE(local) << local.error().Text();
    instance_ = agentBundle().DeviceInstanceID;
    // Binding refuses an instance that is not an exact device instance, and the "Not-Hex" case
    // below relies on that; the generated ID is checked here to have 32 characters.
    ASSERT_EQ(instance_.size(), 32u);
    putRecord([](state::PairingRecord&) {});
    writeConfig();
  }

  std::string statePath() const { return dir_.Join("state.json"); }
  std::string configPath() const { return dir_.Join("desktop.json"); }

  // The Agent's record, changed by `change`, stored.
  void putRecord(const std::function<void(state::PairingRecord&)>& change) {
    // The defaults give a record that Binding accepts; `change` runs last, so each refusal case
    // needs to alter only the one field it is about.
    state::PairingRecord rec;
    rec.Peer = agentBundle();
    auto digest = rec.Peer.Digest();
    ASSERT_TRUE(digest);
    // The pairing record keeps the peer bundle's digest as bytes; a bundle whose digest fails
    // aborts this helper through ASSERT_TRUE.
    rec.PeerBundleDigest.assign(digest->begin(), digest->end());
    rec.Status = "paired";
    rec.Permissions.Shell = true;
    rec.Permissions.TCPTargets = {"127.0.0.1:22"};
    rec.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    rec.PairingID = "0123456789abcdef0123456789abcdef";
    rec.UpdatedAtUnix = 1700000000;
    change(rec);
    auto data = state::Store{statePath()}.Load();
    ASSERT_TRUE(data) << data.error().Text();
    // Earlier pairings are dropped, so the state file always holds exactly one record, keyed by
    // the "agent-1" subject and the Agent's instance.
    data->Pairings.clear();
    data->Pairings["agent:agent-1:" + instance_] = rec;
    ASSERT_TRUE(state::Store{statePath()}.Save(*data));
  }

  // One device connection as JSON; `extra` is pasted just before the closing brace, so it must
  // start with a comma or be empty.
  std::string connection(const std::string& subject, const std::string& instance, const std::string& extra) const {
    return R"({"subject": ")" + subject + R"(", "instance": ")" + instance +
           R"(", "relay_url": "wss://relay.example/v1/connect", "route": "route-1", "token_file": "/t/token")" +
           extra + "}";
  }
  // agent-1 (Owner access on unless `agent_extra` says otherwise) and an
  // unavailable closed-box, with `aliases` as the SSH name records.
  void writeConfig(const std::string& agent_extra = R"(, "owner_enabled": true)", const std::string& aliases = "") {
    // `aliases` is inserted right before "connections", so a non-empty value must be a complete
    // JSON member that ends with ", ".
    std::string body = R"({"state_path": ")" + statePath() + R"(", "key_dir": ")" + dir_.Join("keys") +
                       R"(", "key_store": "file", )" + aliases + R"("connections": [)" +
                       connection("agent-1", instance_, agent_extra) + ", " +
                       connection("closed-box", "closed-instance", R"(, "owner_enabled": false)") + "]}";
    writeFile(configPath(), body);
  }

  // The current binding digest of agent-1 at the present time; on failure it records the error and
  // returns "", which makes later comparisons fail.
  std::string digest() {
    auto b = Binding(configPath(), instance_);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? b->digest : "";
  }

  base::TestTempDir dir_;
  std::shared_ptr<keystore::FileStore> keys_;
  std::string instance_;
};

// Each case changes the state or the configuration and expects one exact error from the ordered
// list that Binding documents.
TEST_F(NativeTest, BindingRefusals) {
  struct Case {
    std::string name;
    std::function<void(NativeTest&)> setup;
    std::string instance;  // empty: the Agent's
    int64_t at = 0;        // 0: now
    std::string want;
  };
  // Wraps a record change into a setup step that stores the default record as changed.
  auto record = [](std::function<void(state::PairingRecord&)> f) {
    return [f](NativeTest& t) { t.putRecord(f); };
  };
  const std::vector<Case> cases = {
      {"Owner access off", [](NativeTest& t) { t.writeConfig(""); }, "", 0,
       "owner_disabled: Owner access for Rereradori is disabled"},
      {"another device, whose Owner access is off",
       [](NativeTest& t) { t.writeConfig(R"(, "owner_enabled": true)"); }, "closed-instance", 0,
       "owner_disabled: Owner access for Rereradori is disabled"},
      {"an unknown device", [](NativeTest&) {}, "ffffffffffffffffffffffffffffffff", 0,
       "device \"ffffffffffffffffffffffffffffffff\" has no local connection profile"},
      {"no record for the subject",
       [](NativeTest& t) {
         // Renaming the subject in the configuration leaves the stored record keyed under
         // "agent-1", so the device has no pairing of its own.
         writeFile(t.configPath(), replaceAll(readFile(t.configPath()), "\"agent-1\"", "\"agent-2\""));
       },
       "", 0, "device_not_paired"},
      {"a revoked pairing", record([](state::PairingRecord& r) { r.Status = "revoked"; }), "", 0,
       "device_not_paired"},
      {"an old profile", record([](state::PairingRecord& r) { r.MinimumProfile = "brantel-v0"; }), "", 0,
       "unsupported pairing profile"},
      {"no SSH target", record([](state::PairingRecord& r) { r.Permissions.TCPTargets = {"127.0.0.1:80"}; }), "", 0,
       "target-not-authorized: Agent pairing does not authorize 127.0.0.1:22"},
      {"a Windows device as root", record([](state::PairingRecord& r) { r.Permissions.FileRoots = {"/C:/Users"}; }),
       "", 0, "Windows Owner SSH requires an explicit administrator account"},
      {"past the identities' end", [](NativeTest&) {}, "", unixNow() + 400 * 86400,
       "identity_expired: endpoint identity is outside its validity interval"},
      {"an expired delegation", record([](state::PairingRecord& r) {
         r.AuthorizationKind = "delegation";
         r.AuthorizationID = "fedcba9876543210fedcba9876543210";
         r.PairingID = "delegation:" + r.AuthorizationID;
         r.IssuerSubject = "issuer";
         r.IssuerInstance = "issuer-instance";
         r.NotBeforeUnix = unixNow() - 7200;
         r.NotAfterUnix = unixNow() - 3600;
       }),
       "", 0, "authorization_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the record and the configuration are reset before each case, so one case's change
    // cannot leak into the next.
    putRecord([](state::PairingRecord&) {});
    writeConfig();
    c.setup(*this);
    const std::string instance = c.instance.empty() ? instance_ : c.instance;
    // `at` set to 0 means now. The identity case asks 400 days ahead and expects the generated
    // identities to be out of their validity interval by then.
    auto got = bindingAt(configPath(), instance, c.at ? c.at : unixNow());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }

  // The exact-instance rule, with Owner access on for a device whose
  // instance is not 32 hexadecimal digits.
  writeFile(configPath(), R"({"state_path": ")" + statePath() + R"(", "key_dir": "/k", "key_store": "file", )" +
                              R"("connections": [)" + connection("odd", "Not-Hex", R"(, "owner_enabled": true)") + "]}");
  // Owner access is on, so the check that refuses the instance is the one that comes after the
  // owner_disabled check in Binding's order.
  auto odd = Binding(configPath(), "Not-Hex");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "invalid exact device instance");
  // A state file that does not load: its error as it is.
  writeFile(configPath(), R"({"state_path": ")" + dir_.Join("missing.json") +
                              R"(", "key_dir": "/k", "key_store": "file", "connections": [)" +
                              connection("agent-1", instance_, R"(, "owner_enabled": true)") + "]}");
  // The state path points at a file that does not exist; the store's own not-exist error must come
  // through unwrapped, as base::Is shows.
  auto missing = Binding(configPath(), instance_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotExist())) << missing.error().Text();
}

// The digest must depend on this device's client settings and pairing record, and not on other
// devices in the same configuration.
TEST_F(NativeTest, TheDigestFollowsTheDevicesOwnRecords) {
  auto first = Binding(configPath(), instance_);
  ASSERT_TRUE(first) << first.error().Text();
  // A SHA-256 digest as 64 lowercase hexadecimal characters, matching BindingResult's documented
  // form.
  EXPECT_TRUE(std::regex_match(first->digest, std::regex("[0-9a-f]{64}"))) << first->digest;
  EXPECT_EQ(first->connection.Instance, instance_);
  EXPECT_EQ(first->client.AgentInstance, instance_);
  // The wall clock is not part of the digest: the later call, made at a different moment, gives
  // the same value.
  EXPECT_EQ(digest(), first->digest);

  // Another device's settings leave it alone.
  writeFile(configPath(), replaceAll(readFile(configPath()), "\"closed-box\"", "\"closed-box-2\""));
  // Only closed-box's subject changed, so agent-1's digest is unaffected.
  EXPECT_EQ(digest(), first->digest);
  // The pairing's update time, the Owner account and the relay route each
  // change it.
  putRecord([](state::PairingRecord& r) { r.UpdatedAtUnix += 1; });
  // A one-second change of UpdatedAtUnix is enough to change the digest.
  const std::string updated = digest();
  EXPECT_NE(updated, first->digest);
  // Adding an Owner account changes the digest again, compared with the digest taken after the
  // record's update.
  writeConfig(R"(, "owner_enabled": true, "owner_ssh_user": "admin")");
  const std::string user = digest();
  EXPECT_NE(user, updated);
  // "route-1" appears in both connections; agent-1's own route change is what must move its
  // digest.
  writeFile(configPath(), replaceAll(readFile(configPath()), "route-1", "route-2"));
  EXPECT_NE(digest(), user);
}

// Shell words use single quotes; OpenSSH config words use double quotes with backslash escapes.
// The two are checked separately.
TEST_F(NativeTest, QuotingRules) {
  EXPECT_EQ(shellQuote("/opt/my app/brantel"), "'/opt/my app/brantel'");
  // A single quote cannot appear inside single quotes, so it becomes: close the quote, a
  // double-quoted ', then reopen.
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(*configQuote("/home/a b/x"), "\"/home/a b/x\"");
  // Input a\"b: the backslash is doubled and the double quote is escaped, then the whole is
  // wrapped in double quotes.
  EXPECT_EQ(*configQuote(R"(a\"b)"), R"("a\\\"b")");
  // Carriage return, line feed and NUL are refused rather than escaped; the NUL string is built
  // with an explicit length of 3.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto q = configQuote(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), "SSH configuration value contains a control character");
  }
  // An executable path with a line feed or a NUL is refused by Render as an adapter path before
  // any quoting is tried.
  for (std::string bad : {std::string("/x\n/brantel"), std::string("/x/\0", 4)}) {
    auto r = Render(configPath(), bad, "/m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid SSH adapter path");
  }
}

// The placeholders of the golden file.
std::string golden(const std::string& name) {
  // The test data directory comes from the build through the BRANTEL_OWNERSSH_TESTDATA macro.
  return readFile(std::string(BRANTEL_OWNERSSH_TESTDATA) + "/" + name);
}

// Rendering is compared byte for byte with a golden file whose per-run values, such as paths,
// instance and digest, are substituted first.
TEST_F(NativeTest, RenderMatchesTheGoldenFile) {
  // agent-1 gets a current SSH name, one history name and one deleted name; "zz-orphan" is an
  // alias record that no connection names.
  writeConfig(R"(, "owner_enabled": true, "owner_host_alias": "build-box", "owner_ssh_user": "admin")",
              R"("native_ssh_aliases": {")" + instance_ +
                  R"(": {"current": "build", "history": ["old-build"], "deleted": ["gone"]}, )" +
                  R"("zz-orphan": {"current": "orphan", "history": ["orphan-old"], "deleted": ["orphan-gone"]}}, )");
  // The executable path holds a blank and a "%", which the golden file must show correctly quoted.
  auto r = Render(configPath(), "/opt/brantel 100%/brantel", "/m");
  ASSERT_TRUE(r) << r.error().Text();
  // The control path in the golden file uses the first 32 hexadecimal characters of this digest,
  // and the proxy command uses all 64.
  const std::string d = digest();
  std::string want = golden("managed_config");
  // The golden file's placeholders are @CONFIG@, @AGENT@, @DIGEST32@, @DIGEST@ and @CLOSED@; each
  // is replaced at every occurrence.
  want = replaceAll(want, "@CONFIG@", configPath());
  want = replaceAll(want, "@AGENT@", instance_);
  want = replaceAll(want, "@DIGEST32@", d.substr(0, 32));
  want = replaceAll(want, "@DIGEST@", d);
  want = replaceAll(want, "@CLOSED@", adminconfig::DefaultSSHAlias("closed-box", "closed-instance"));
  EXPECT_EQ(r->text, want);

  // The managed file is always `managed_dir` + "/config", here "/m/config".
  EXPECT_EQ(r->access.ConfigPath, "/m/config");
  ASSERT_EQ(r->access.Entries.size(), 2u);
  // Fields in declaration order: the alias is the current name, the history keeps "old-build", and
  // the deleted name "gone" does not appear.
  EXPECT_EQ(r->access.Entries[0],
            (Entry{"agent-1", instance_, "build", "admin", "posix", {"old-build"}, true, ""}));
  // Through the codec the empty history is omitted (kOmitEmpty) and the reason is present. The
  // unavailable device still gets its default name and user root.
  EXPECT_EQ(codec::ToJSON(r->access.Entries[1]).dump(),
            R"({"subject":"closed-box","instance":"closed-instance","alias":")" +
                adminconfig::DefaultSSHAlias("closed-box", "closed-instance") +
                R"(","user":"root","remote_shell":"posix","available":false,)"
                R"("reason":"owner_disabled: Owner access for Rereradori is disabled"})");
}

// Devices that fail their binding are rendered as unavailable with a reason, while some path
// problems fail the whole rendering.
TEST_F(NativeTest, RenderRefusalsAndUnavailableDevices) {
  // An explicit account makes a Windows device available, shown as
  // PowerShell.
  putRecord([](state::PairingRecord& r) { r.Permissions.FileRoots = {"/C:/Users"}; });
  // The FileRoots "/C:/Users" set just before make the device Windows; with an explicit Owner
  // account it is available and shown as PowerShell.
  writeConfig(R"(, "owner_enabled": true, "owner_ssh_user": "administrator")");
  auto windows = Render(configPath(), "/b", "/m");
  ASSERT_TRUE(windows) << windows.error().Text();
  EXPECT_TRUE(windows->access.Entries[0].Available);
  EXPECT_EQ(windows->access.Entries[0].RemoteShell, "powershell");
  // As root it is unavailable, and still PowerShell.
  writeConfig();
  windows = Render(configPath(), "/b", "/m");
  ASSERT_TRUE(windows) << windows.error().Text();
  EXPECT_FALSE(windows->access.Entries[0].Available);
  EXPECT_EQ(windows->access.Entries[0].Reason, "Windows Owner SSH requires an explicit administrator account");
  EXPECT_EQ(windows->access.Entries[0].RemoteShell, "powershell");
  // Restores the default record so the remaining cases see a non-Windows device.
  putRecord([](state::PairingRecord&) {});

  // A retired name: unavailable, its history stubbed.
  writeConfig(R"(, "owner_enabled": true)",
              R"("native_ssh_aliases": {")" + instance_ + R"(": {"history": ["was"]}}, )");
  // The alias record has history but no current name, so the device cannot be reached by a current
  // name.
  auto retired = Render(configPath(), "/b", "/m");
  ASSERT_TRUE(retired) << retired.error().Text();
  EXPECT_EQ(retired->access.Entries[0].Reason, "SSH name is retired; choose a current name");
  // The old name still gets a Host block, but its HostName is under ".invalid", so it cannot
  // resolve to any host.
  EXPECT_NE(retired->text.find("\nHost was\n  HostName removed.brantel.invalid\n"), std::string::npos);

  struct Case {
    std::string name, agentExtra, managedDir, want;
  };
  // Control path = managed_dir + "/cm/" + 32 digest characters, which adds 36 bytes; "/" plus 45
  // m's gives 46 + 36 = 82 bytes, over the 80-byte limit.
  const std::vector<Case> cases = {
      {"a control path over 80 bytes", R"(, "owner_enabled": true)", "/" + std::string(45, 'm'),
       "SSH control socket path is too long"},
      {"a quote in the control path", R"(, "owner_enabled": true)", "/m\"x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.agentExtra);
    auto r = Render(configPath(), "/b", c.managedDir);
    // An empty `want` marks the case that must succeed: a double quote in the directory is escaped
    // inside the ControlPath word, not refused.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_NE(r->text.find("  ControlPath \"/m\\\"x/cm/"), std::string::npos) << r->text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // 80 bytes exactly is the limit.
  writeConfig();
  // "/" plus 43 m's gives 44 + 36 = 80 bytes, which is accepted.
  EXPECT_TRUE(Render(configPath(), "/b", "/" + std::string(43, 'm')));
}

// Runs a program to its end with a plain environment.
platform::CommandOutput run(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
  // Output and error are both captured through pipes.
  platform::Command c;
  c.Program = program;
  c.Args = args;
  c.Stdout = platform::Stdio::Pipe();
  c.Stderr = platform::Stdio::Pipe();
  // Only the given variables plus PATH are passed, so the user's real HOME and SSH settings cannot
  // affect the client.
  std::vector<std::string> e = env;
  if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
  c.Env = e;
  // Runs under a background context, with no deadline.
  auto out = platform::RunCommand(base::Background(), c);
  EXPECT_TRUE(out) << out.error().Text();
  // A command that could not be run is reported, and an empty output is returned so the caller's
  // status check fails.
  return out ? *out : platform::CommandOutput{};
}

// The real OpenSSH client reads the managed file as meant: ssh -G shows the
// options, and running it starts the proxy command with exactly its words,
// whatever blanks, quotes, "%" or "#" the paths hold.
TEST_F(NativeTest, TheOpenSSHClientReadsTheQuotedWords) {
  // Each name puts a different character that is special to the shell, OpenSSH quoting, OpenSSH
  // "%" tokens or comments into the executable path.
  for (const std::string dirName : {"with blank", "it's", "100%", "#hash", "a\"quote"}) {
    SCOPED_TRACE(dirName);
    const std::string bin = dir_.Join(dirName);
    fs::create_directories(bin);
    // The stand-in records its words, one a line, and fails.
    const std::string record = dir_.Join("argv");
    const std::string exe = bin + "/brantel";
    // The script writes each argument on its own line to `record` and exits 3, so ssh's connection
    // attempt fails after the proxy command has run.
    writeFile(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nexit 3\n", 0755);
    // A fresh home in each iteration, so an earlier run's config and backups do not affect this
    // one.
    const std::string home = dir_.Join("h");
    fs::remove_all(home);
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    std::string config = configPath();
    // For the quote directory the desktop configuration is also copied there, so the proxy
    // command's --config word carries a double quote too.
    if (dirName == "a\"quote") {
      config = bin + "/desk.json";
      fs::copy_file(configPath(), config, fs::copy_options::overwrite_existing);
    }
    // Install is given absolute paths, as it requires; any error stops this iteration.
    auto [access, st] = Install(config, exe, home);
    ASSERT_TRUE(st) << st.error().Text();
    // The digest is computed from configPath(); the copied configuration has the same contents,
    // and the recorded words are expected to carry this same digest.
    const std::string d = digest();

    // The default name of agent-1 comes from its instance.
    const std::string name = access.Entries[0].Alias;
    // "ssh -G" prints the options it resolved for the name without connecting; -F starts from the
    // user's config, which includes the managed file.
    auto shown = run("/usr/bin/ssh", {"-G", "-F", home + "/.ssh/config", name}, {"HOME=" + home});
    ASSERT_EQ(shown.Status.Code, 0) << shown.Err;
    // With no owner_ssh_user set, the Owner account is root.
    EXPECT_NE(shown.Out.find("\nuser root\n"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\nhostkeyalias " + instance_ + "\n"), std::string::npos) << shown.Out;
    // Shows that the client reads the control path as the managed directory's cm folder plus 32
    // digest characters, with no "%" expansion changing it.
    EXPECT_NE(shown.Out.find("\ncontrolpath " + home + "/.ssh/brantel/cm/" + d.substr(0, 32) + "\n"),
              std::string::npos)
        << shown.Out;
    EXPECT_NE(shown.Out.find("\nbatchmode yes\n"), std::string::npos);

    // A real connection attempt starts the proxy command; its exit status of 3 makes ssh fail.
    auto ran = run("/usr/bin/ssh", {"-F", home + "/.ssh/config", name, "true"}, {"HOME=" + home});
    EXPECT_NE(ran.Status.Code, 0);
    // The exact words after the program name: ssh-proxy, the instance, --config with the path,
    // --binding with the full digest, and --ssh-alias with the name.
    EXPECT_EQ(readFile(record), "ssh-proxy\n" + instance_ + "\n--config\n" + config + "\n--binding\n" + d +
                                    "\n--ssh-alias\n" + name + "\n")
        << ran.Err;
  }
}

// OpenSSH expands the Include line's path as a glob pattern: a home whose
// name holds a metacharacter still brings in exactly its own managed file,
// not a neighbour's that the bare pattern would match.
TEST_F(NativeTest, TheIncludeLineMatchesOnlyTheManagedFile) {
  // A short base is needed, because the home name plus 49 bytes of managed path must stay within
  // the 80-byte control path limit.
  base::TestTempDir shortDir;
  // A 27-byte base plus "/" and a name of up to 3 bytes gives a home of up to 31 bytes, the most
  // that fits.
  if (shortDir.path().size() > 27) GTEST_SKIP() << "temporary directory too long: " << shortDir.path();
  // Files that the unescaped patterns would match ("h!" sorts before "h*"
  // and "h?"; "[h]" matches "h"; a backslash escapes the "/" after it).
  for (const std::string decoy : {"h", "h!"}) {
    fs::create_directories(shortDir.Join(decoy + "/.ssh/brantel"));
    writeFile(shortDir.Join(decoy + "/.ssh/brantel/config"), "Host *\n  User decoy\n  HostKeyAlias decoy\n");
  }
  // Each home name holds a glob metacharacter or a trailing backslash, which globEscape must make
  // literal.
  for (const std::string name : {"[h]", "h*", "h?", "h\\"}) {
    SCOPED_TRACE(name);
    const std::string home = shortDir.Join(name);
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    // The homes share the base directory with the decoys, so an unescaped pattern could match a
    // decoy's managed file.
    auto [access, st] = Install(configPath(), "/usr/bin/brantel", home);
    ASSERT_TRUE(st) << st.error().Text();
    // The host key alias must be the Agent's instance and not "decoy", so only the home's own file
    // was read.
    auto shown = run("/usr/bin/ssh", {"-G", "-F", home + "/.ssh/config", access.Entries[0].Alias}, {"HOME=" + home});
    ASSERT_EQ(shown.Status.Code, 0) << shown.Err;
    EXPECT_NE(shown.Out.find("\nuser root\n"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\nhostkeyalias " + instance_ + "\n"), std::string::npos) << shown.Out;
  }
}

// A home directory of `length` bytes under the test directory.
std::string homeOfLength(const base::TestTempDir& dir, size_t length) {
  // Join("") gives the directory's path with a trailing separator; the home is padded with 'h' up
  // to `length` bytes.
  std::string home = dir.Join("");
  // If the base is already too long for the requested length, an empty path is returned and
  // Install refuses it as not absolute.
  if (home.size() >= length) return "";
  home += std::string(length - home.size(), 'h');
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  return home;
}

// A home adds 49 bytes to reach the control path ("/.ssh/brantel" is 13, "/cm/" plus the digest is
// 36), so 31 + 49 = 80 fits and 32 does not.
TEST_F(NativeTest, AHomeOfMoreThan31BytesFailsBeforeAnyFileIsWritten) {
  // Only the temporary directory's own name must fit in the limit.
  base::TestTempDir shortDir;
  // Keeps the base short enough that a 31-byte home can still be built under it.
  if (shortDir.path().size() > 29) GTEST_SKIP() << "temporary directory too long: " << shortDir.path();
  // A home of 31 bytes gives a control path of exactly 80 bytes, which must install.
  const std::string ok = homeOfLength(shortDir, 31);
  auto [access, st] = Install(configPath(), "/b", ok);
  EXPECT_TRUE(st) << st.error().Text();
  fs::remove_all(ok);
  // One byte more fails while rendering, which comes before any file is written.
  const std::string tooLong = homeOfLength(shortDir, 32);
  auto [none, failed] = Install(configPath(), "/b", tooLong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "SSH control socket path is too long");
  // A rendering failure gives an empty Access, unlike failures in later steps.
  EXPECT_TRUE(none.Entries.empty());
  EXPECT_FALSE(fs::exists(tooLong + "/.ssh/config"));
  EXPECT_FALSE(fs::exists(tooLong + "/.ssh/brantel/config"));
}

// Adds a separate home directory under its own temporary base for each installation test.
class InstallTest : public NativeTest {
 protected:
  void SetUp() override {
    NativeTest::SetUp();
    // The base is created only after the fixture's own setup has succeeded.
    base_ = std::make_unique<base::TestTempDir>();
    home_ = base_->Join("h");
    fs::create_directories(home_);
    ::chmod(home_.c_str(), 0700);
  }
  // The executable path has no special characters, so the Include line has the plain form that
  // include() builds.
  std::pair<Access, Status> install() { return Install(configPath(), "/usr/bin/brantel", home_); }
  // home_ holds no glob metacharacters, quotes or backslashes, so escaping leaves the path as it
  // is and only the quotes are added.
  std::string include() const { return "Include \"" + home_ + "/.ssh/brantel/config\"\n"; }
  // Backup names are sorted, so comparisons do not depend on directory order.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ + "/.ssh/brantel"))
      if (e.path().filename().string().starts_with("config.backup-")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<base::TestTempDir> base_;
  std::string home_;
};

// A second run that finds the line already first must leave every file untouched; a line elsewhere
// must move to the top, with a backup made.
TEST_F(InstallTest, TwiceChangesNothingAndAMiddleIncludeMovesToTheTop) {
  auto [access, st] = install();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(access.ConfigPath, home_ + "/.ssh/brantel/config");
  // With no earlier user config, the new file is exactly the Include line, and an empty old text
  // makes no backup.
  EXPECT_EQ(readFile(home_ + "/.ssh/config"), include());
  EXPECT_TRUE(backups().empty());
  // All three directories are created with mode 0700, which privateDir also checks.
  for (const std::string d : {"/.ssh", "/.ssh/brantel", "/.ssh/brantel/cm"}) {
    struct stat s{};
    ASSERT_EQ(::lstat((home_ + d).c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0700u) << d;
  }
  struct stat s{};
  // The user config is written through a temporary file of mode 0600, so it ends up 0600.
  ASSERT_EQ(::stat((home_ + "/.ssh/config").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  const std::string managed = readFile(access.ConfigPath);
  EXPECT_TRUE(managed.starts_with(std::string(kManagedHeader)));

  // A user's file that already begins with the line is left as it is,
  // later copies included.
  const std::string mine = include() + "Host x\n  User y\n" + include();
  // Mode 0644 is accepted, because only group and other write bits are refused.
  writeFile(home_ + "/.ssh/config", mine, 0644);
  ASSERT_TRUE(install().second);
  EXPECT_EQ(readFile(home_ + "/.ssh/config"), mine);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(readFile(access.ConfigPath), managed);

  // One in the middle (with blanks around) moves to the top; the old text
  // is backed up under its digest.
  const std::string old = "Host a\n  User b\n  " + include().substr(0, include().size() - 1) + "  \nHost c\n";
  writeFile(home_ + "/.ssh/config", old, 0644);
  ASSERT_TRUE(install().second);
  EXPECT_EQ(readFile(home_ + "/.ssh/config"), include() + "Host a\n  User b\nHost c\n");
  ASSERT_EQ(backups().size(), 1u);
  // The name is "config.backup-" plus the first 6 bytes of the old text's SHA-256 digest, written
  // as 12 hexadecimal characters.
  EXPECT_TRUE(std::regex_match(backups()[0], std::regex("config\\.backup-[0-9a-f]{12}")));
  EXPECT_EQ(readFile(home_ + "/.ssh/brantel/" + backups()[0]), old);
  // The file now starts with the line, so this run rewrites nothing and makes no new backup.
  ASSERT_TRUE(install().second);
  EXPECT_EQ(backups().size(), 1u);
}

// Nothing is written that the next installation's reader would refuse.
TEST_F(InstallTest, AResultOverOneMiBIsRefusedBeforeAnyFileIsWritten) {
  ::mkdir((home_ + "/.ssh").c_str(), 0700);
  // The .ssh directory is created first so that the user config can be written before the first
  // installation.
  const std::string userConfig = home_ + "/.ssh/config", managedFile = home_ + "/.ssh/brantel/config";
  // 1 MiB without the Include line: the line would make it longer.
  const std::string full(kMaxSSHConfigSize, '#');
  writeFile(userConfig, full);
  // The size check runs before any write, so the managed file is not created and no backup is
  // made.
  auto [none, refused] = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "SSH config would exceed 1 MiB: " + userConfig);
  EXPECT_EQ(readFile(userConfig), full);
  EXPECT_FALSE(fs::exists(managedFile));
  EXPECT_TRUE(backups().empty());

  // Room for the line exactly: 1 MiB after it, which the next one reads.
  const std::string fits(kMaxSSHConfigSize - include().size(), '#');
  writeFile(userConfig, fits);
  auto [access, st] = install();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(readFile(userConfig), include() + fits);
  // The 1 MiB result starts with the line, so it is only read again and not rewritten.
  auto [again, st2] = install();
  EXPECT_TRUE(st2) << st2.error().Text();
  // A 1 MiB file with the line in its middle keeps its size.
  const std::string head(1000, '#'), tail(kMaxSSHConfigSize - 1001 - include().size(), '#');
  writeFile(userConfig, head + "\n" + include() + tail);
  auto [moved, st3] = install();
  ASSERT_TRUE(st3) << st3.error().Text();
  EXPECT_EQ(readFile(userConfig), include() + head + "\n" + tail);

  // The managed file too: a 1 MiB executable path makes it too large.
  const std::string managed = readFile(managedFile);
  const std::string before = readFile(userConfig);
  // A 1 MiB executable path appears in the proxy commands, so the rendered managed file goes over
  // the limit; neither file may change.
  auto [big, tooBig] = Install(configPath(), "/" + std::string(kMaxSSHConfigSize, 'b'), home_);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "SSH config would exceed 1 MiB: " + managedFile);
  EXPECT_EQ(readFile(managedFile), managed);
  EXPECT_EQ(readFile(userConfig), before);
}

// Each case prepares its own home and expects either success or one exact error, with the user
// config left as it was.
TEST_F(InstallTest, UnsafeFilesAndDirectoriesAreRefused) {
  // The same text as readPrivate's refusal.
  const std::string unsafeFile = "unsafe SSH config type, permissions or size";
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> setup;
    std::string want;  // "" for success
  };
  // @H@ in an expected error stands for the case's home path.
  const std::vector<Case> cases = {
      {"an open .ssh", [](const std::string& h) { ::mkdir((h + "/.ssh").c_str(), 0755); },
       "unsafe native SSH directory: @H@/.ssh"},
      {"a linked managed directory",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         ::mkdir((h + "/elsewhere").c_str(), 0700);
         ::symlink((h + "/elsewhere").c_str(), (h + "/.ssh/brantel").c_str());
       },
       "unsafe native SSH directory: @H@/.ssh/brantel"},
      {"a readable config",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         // Readable by others but writable only by the owner, which is accepted.
         writeFile(h + "/.ssh/config", "Host a\n", 0644);
       },
       ""},
      {"a group-writable config",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         // A group write bit makes readPrivate refuse the file.
         writeFile(h + "/.ssh/config", "Host a\n", 0664);
       },
       unsafeFile},
      {"a linked config",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         writeFile(h + "/real", "Host a\n");
         ::symlink((h + "/real").c_str(), (h + "/.ssh/config").c_str());
       },
       unsafeFile},
      {"a config of 1 MiB that begins with the Include line",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         // The file already starts with the line, so nothing is rewritten, and reading exactly 1
         // MiB is accepted.
         const std::string include = "Include \"" + h + "/.ssh/brantel/config\"\n";
         writeFile(h + "/.ssh/config", include + std::string(kMaxSSHConfigSize - include.size(), '#'));
       },
       ""},
      {"a config of 1 MiB and a byte",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         // One byte over the reader's limit is refused before any parsing.
         writeFile(h + "/.ssh/config", std::string(kMaxSSHConfigSize + 1, '#'));
       },
       unsafeFile},
      {"a managed file that is a directory",
       [](const std::string& h) {
         // The new directories get modes from the umask, so both are set to 0700 explicitly; only
         // the managed path, a directory here, should fail.
         fs::create_directories(h + "/.ssh/brantel/config");
         ::chmod((h + "/.ssh").c_str(), 0700);
         ::chmod((h + "/.ssh/brantel").c_str(), 0700);
       },
       unsafeFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, named by its index in the list.
    const std::string home = base_->Join(std::to_string(&c - cases.data()));
    ::mkdir(home.c_str(), 0700);
    c.setup(home);
    // Read before installing, so the check after a failure can show that nothing was written; a
    // missing file reads as "".
    const std::string before = readFile(home + "/.ssh/config");
    auto [access, st] = Install(configPath(), "/usr/bin/brantel", home);
    // A successful case skips the error checks.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), replaceAll(c.want, "@H@", home));
    // On every refusal, including one raised while writing the managed file, the user config keeps
    // its earlier contents.
    EXPECT_EQ(readFile(home + "/.ssh/config"), before);
  }
  // A relative configuration path is refused before any directory is made.
  auto [access, relative] = Install("desktop.json", "/b", home_);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "native SSH setup requires absolute paths");
}

}  // namespace
}  // namespace brantel::ownerssh
