/*
 * Tests the device-setup helpers: the configuredClient failures that come before any broker is
 * needed, the flags and validation of the explicit relay road, the grant and exact-match rules,
 * how unreadable state is classified, and the layout of the timing line. expectCommandError checks
 * both the structured fields of a command error and its full text. writeDesktopConfig writes a
 * desktop configuration with a single connection for the resolution cases.
 */
#include "internal/command/device_setup_internal.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/command/command_error.h"
#include "internal/command/internal.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

// The category, code and exit code that a commandError must carry.
struct Expected {
  std::string category, code;
  int exit;
};

// The ASSERT stops only this helper when no commandError is found, and every error checked through
// it must be non-retryable.
void expectCommandError(const base::Error& err, const Expected& want, const std::string& text) {
  const commandError* ce = FindCommandError(err);
  ASSERT_NE(ce, nullptr) << err.Text();
  EXPECT_EQ(ce->category, want.category);
  EXPECT_EQ(ce->code, want.code);
  EXPECT_EQ(ce->exitCode, want.exit);
  EXPECT_FALSE(ce->retryable);
  EXPECT_EQ(err.Text(), text);
}

std::string writeDesktopConfig(const base::TestTempDir& dir) {
  const std::string path = dir.Join("config.json");
  // The configuration has one connection, subject "Box" and instance "i1", uses the file key
  // store, and keeps its state and keys inside the temporary directory.
  std::ofstream(path) << R"({"state_path": ")" << dir.Join("state.json") << R"(", "key_dir": ")" << dir.Join("keys")
                      << R"(", "key_store": "file", "connections": [
      {"subject": "Box", "instance": "i1", "relay_url": "wss://relay.example/", "route": "r", "token_file": "/t"}]})";
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(ConfiguredClient, FailuresBeforeAnyBroker) {
  base::TestTempDir dir;
  // A missing file fails at loading; the text wraps the stat failure of the exact path.
  auto missing = configuredClient("Box", dir.Join("nothing.json"), 30s);
  ASSERT_FALSE(missing);
  expectCommandError(missing.error(), {"configuration", "config_unavailable", 78},
                     "load local Brantel device configuration: stat " + dir.Join("nothing.json") +
                         ": no such file or directory");

  const std::string path = writeDesktopConfig(dir);
  // An unknown selector and a blank one share the code device_not_found but differ in text, so a
  // selector of only spaces counts as none.
  auto unknown = configuredClient("Other", path, 30s);
  ASSERT_FALSE(unknown);
  expectCommandError(unknown.error(), {"identity", "device_not_found", 77},
                     "device \"Other\" has no local connection profile");
  auto empty = configuredClient("  ", path, 30s);
  ASSERT_FALSE(empty);
  expectCommandError(empty.error(), {"identity", "device_not_found", 77}, "device selector is required");
}

TEST(AdminSessionFlags, ExplicitRelayRoad) {
  base::FlagSet flags("shell");
  adminSessionFlags f;
  addAdminSessionFlags(flags, &f);
  // The local flags are registered together with the session flags.
  for (const char* name : {"state", "key-dir", "key-store", "relay", "route", "token-file", "relay-ca",
                           "relay-server-name", "connect-timeout", "agent-subject", "agent-instance"})
    EXPECT_TRUE(flags.Has(name)) << name;
  EXPECT_EQ(f.connectTimeout, 30s);
  // The default key store comes from addLocalFlags, not from the session flags.
  EXPECT_EQ(f.local.keyStore, "platform");

  const std::string required = "--relay, --route, --token-file, and a positive --connect-timeout are required";
  // With nothing parsed, client() fails with a plain error that carries no commandError.
  auto none = f.client();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), required);
  EXPECT_EQ(FindCommandError(none.error()), nullptr);

  // Every flag is given except a usable time-out: "0s" still trips the non-positive check in
  // client().
  ASSERT_TRUE(flags.Parse({"--relay", "wss://relay.example/", "--route", "r1", "--token-file", "/tmp/t",
                           "--state", "/s/state.json", "--key-dir", "/s/keys", "--key-store", "file",
                           "--agent-subject", "Box", "--agent-instance", "i1", "--connect-timeout", "0s"}));
  auto zero = f.client();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), required);

  // Six minutes passes the check in client() but is refused by New, with New's own message.
  f.connectTimeout = 6min;
  auto long_wait = f.client();
  ASSERT_FALSE(long_wait);
  EXPECT_EQ(long_wait.error().Text(), "connect timeout must be between zero and five minutes");

  f.connectTimeout = 10s;
  // Ten seconds is accepted, and each flag lands in its Config field. This road never sets a
  // broker socket, reuse or a transport mode.
  auto ok = f.client();
  ASSERT_TRUE(ok) << ok.error().Text();
  const admincore::Config c = ok->Config();
  EXPECT_EQ(c.RelayURL, "wss://relay.example/");
  EXPECT_EQ(c.Route, "r1");
  EXPECT_EQ(c.TokenFile, "/tmp/t");
  EXPECT_EQ(c.StatePath, "/s/state.json");
  EXPECT_EQ(c.KeyStore, "file");
  EXPECT_EQ(c.AgentSubject, "Box");
  EXPECT_EQ(c.AgentInstance, "i1");
  EXPECT_EQ(c.ConnectTimeout, 10s);
  EXPECT_TRUE(c.BrokerSocket.empty());
  EXPECT_FALSE(c.Reuse);
  EXPECT_TRUE(c.TransportMode.empty());
}

TEST(RequireDeviceCapability, GrantsAndViews) {
  admincore::DeviceView v;
  v.Subject = "Box";
  v.Instance = "i1";
  // A default view grants nothing.
  EXPECT_FALSE(deviceGrants(v, "shell", ""));
  EXPECT_FALSE(deviceGrants(v, "file", ""));
  v.Shell = true;
  v.FileRoots = {"/srv"};
  v.ExactTargets = {"127.0.0.1:2222", "[::1]:22"};
  EXPECT_TRUE(deviceGrants(v, "shell", ""));
  EXPECT_TRUE(deviceGrants(v, "file", ""));
  EXPECT_TRUE(deviceGrants(v, "tcp-forward", "127.0.0.1:2222"));
  // The same host with another port is not granted.
  EXPECT_FALSE(deviceGrants(v, "tcp-forward", "127.0.0.1:22"));
  // The same address written another way is not granted, because targets are compared as text.
  EXPECT_FALSE(deviceGrants(v, "tcp-forward", "[0:0:0:0:0:0:0:1]:22"));
  EXPECT_FALSE(deviceGrants(v, "privileged-action", ""));
  EXPECT_FALSE(deviceGrants(v, "diagnostic", ""));

  // "other" differs only by instance, while "second" matches exactly but comes later, so
  // exactDevice must return views[1], the first exact match.
  admincore::DeviceView other = v;
  other.Instance = "i2";
  admincore::DeviceView second = v;
  second.Status = "second";
  adminconfig::DeviceConnection conn;
  conn.Subject = "Box";
  conn.Instance = "i1";
  std::vector<admincore::DeviceView> views = {other, v, second};
  EXPECT_EQ(exactDevice(views, conn), &views[1]);
  // A change of case in the subject is enough to find nothing.
  conn.Subject = "box";
  EXPECT_EQ(exactDevice(views, conn), nullptr);
}

TEST(RequireDeviceCapability, UnreadableStateIsIdentityStateUnavailable) {
  base::TestTempDir dir;
  // A state path under a missing directory still yields a client; the failure shows up only when
  // the views are read.
  localFlags local{dir.Join("missing/state.json"), dir.Join("keys"), "file"};
  auto client = local.client();
  ASSERT_TRUE(client) << client.error().Text();
  adminconfig::DeviceConnection conn;
  conn.Subject = "Box";
  conn.Instance = "i1";
  auto st = requireDeviceCapability(*client, conn, "shell");
  ASSERT_FALSE(st);
  const commandError* ce = FindCommandError(st.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, "identity_state_unavailable");
  EXPECT_EQ(ce->category, "identity");
  EXPECT_EQ(ce->exitCode, 77);
}

TEST(ConnectionTiming, Line) {
  // Rounding to the millisecond: 1234567us gives 1.235s, 250.4ms gives 250ms, and 499us rounds
  // down to 0s. A name longer than 18 columns is kept whole.
  EXPECT_EQ(formatConnectionTiming("open-total", 1234567us), "brantel timing open-total         1.235s\n");
  EXPECT_EQ(formatConnectionTiming("relay-rendezvous", 250ms + 400us), "brantel timing relay-rendezvous   250ms\n");
  EXPECT_EQ(formatConnectionTiming("operation-total", 499us), "brantel timing operation-total    0s\n");
  EXPECT_EQ(formatConnectionTiming("a-stage-name-longer-than-18", 2s),
            "brantel timing a-stage-name-longer-than-18 2s\n");
}

}  // namespace
}  // namespace brantel::command
