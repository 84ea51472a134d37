/*
 * Tests for the desktop device configuration: how Load reads and checks the file, how Resolve
 * picks a connection, the Owner and tunnel switches, and the small helpers. Most tests start from
 * validDocument and change one member. They write the result through ConfigFile as a 0600 file in
 * a fresh temporary directory, then compare Load's result or its exact error text. Where a case
 * breaks two rules, the expected text shows which check Validate reports first, so the table also
 * fixes the order of checks. Resolve and switch tests work on Config values in memory, built
 * either by twoDevices from the valid document or field by field.
 */
#include "internal/adminconfig/config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"

namespace brantel::adminconfig {
namespace {

using Json = codec::Json;

// A configuration that passes every rule: two devices, one with a record of
// SSH names.
Json validDocument() {
  // The members "ai_authorization" and "unknown_member" belong to no field, yet ReadsEveryMember
  // loads this document, so the decoder skips unknown members. Only "inst-2" has a record in
  // "native_ssh_aliases"; "inst-1" has none.
  return Json::parse(R"({
    "p2p_stun": ["stun.example:3478"],
    "transport_mode": "auto",
    "connection_idle_minutes": 30,
    "state_path": "/home/a/state.json",
    "key_dir": "/home/a/keys",
    "key_store": "file",
    "selected_instance": "inst-1",
    "native_ssh_aliases": {"inst-2": {"current": "lab", "history": ["old-lab"]}},
    "connections": [
      {"subject": "Alice Laptop", "instance": "inst-1", "relay_url": "wss://relay.example/v1",
       "route": "r1", "token_file": "/home/a/token1", "p2p_port_prediction": true},
      {"subject": "Build Box", "instance": "inst-2", "transport_mode": "relay-only",
       "relay_url": "wss://relay.example/v1", "route": "r2", "token_file": "/home/a/token2",
       "relay_ca": "/home/a/ca.pem", "relay_server_name": "relay.example",
       "owner_enabled": true, "owner_host_alias": "build-box", "owner_ssh_user": "admin"}
    ],
    "capabilities": {"owner_default": false, "tunnel_disabled": false},
    "ai_authorization": {"enabled": true, "default_hours": 2},
    "unknown_member": [1, 2, 3]
  })");
}

// Writes `text` as a file of `mode` in a fresh directory.
class ConfigFile {
 public:
  // The mode defaults to 0600 because Load refuses any group or other permission bit. The explicit
  // chmod sets the mode whatever the process umask is. Several files can share one ConfigFile's
  // directory under different names.
  std::string Write(const std::string& text, mode_t mode = 0600, const std::string& name = "config.json") {
    const std::string path = dir_.Join(name);
    {
      // The inner scope closes the stream, so the text is flushed to disk before chmod and before
      // any Load reads it.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

 private:
  base::TestTempDir dir_;
};

// The temporary directory goes away with `f` after Load returns, which is fine because Load has
// already read the file and keeps no cache.
Result<Config> loadText(const std::string& text) {
  ConfigFile f;
  return Load(f.Write(text));
}

// Connections[0] sets no "owner_ssh_user", so OwnerUser falls back to "root"; Connections[1] sets
// "admin".
TEST(Load, ReadsEveryMember) {
  auto c = loadText(validDocument().dump());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->P2PSTUN, std::vector<std::string>{"stun.example:3478"});
  EXPECT_EQ(c->TransportMode, "auto");
  EXPECT_EQ(c->ConnectionIdleMinutes, 30);
  EXPECT_EQ(c->StatePath, "/home/a/state.json");
  EXPECT_EQ(c->KeyStore, "file");
  EXPECT_EQ(c->SelectedInstance, "inst-1");
  ASSERT_EQ(c->Connections.size(), 2u);
  EXPECT_TRUE(c->Connections[0].P2PPortPrediction);
  EXPECT_FALSE(c->Connections[0].OwnerEnabled.has_value());
  EXPECT_EQ(c->Connections[1].OwnerEnabled, std::optional<bool>(true));
  EXPECT_EQ(c->Connections[1].OwnerUser(), "admin");
  EXPECT_EQ(c->Connections[0].OwnerUser(), "root");
  EXPECT_EQ(c->NativeSSHAliases.at("inst-2").History, std::vector<std::string>{"old-lab"});
  EXPECT_FALSE(c->Capabilities.RereradoriOwner.has_value());
}

// "KEY_Store" still fills KeyStore, and a JSON null for an optional member leaves it unset rather
// than false.
TEST(Load, MemberNamesIgnoreCaseAndNullLeavesUnset) {
  Json doc = validDocument();
  doc.erase("key_store");
  doc["KEY_Store"] = "platform";
  doc["connections"][1]["owner_enabled"] = nullptr;
  doc["capabilities"]["rereradori_owner"] = nullptr;
  auto c = loadText(doc.dump());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->KeyStore, "platform");
  EXPECT_FALSE(c->Connections[1].OwnerEnabled.has_value());
  EXPECT_FALSE(c->Capabilities.RereradoriOwner.has_value());
}

// Each text fails in decoding, before any rule is checked: a truncated object, a second top-level
// value, an array at the top, a string or a fraction for an integer, a string for an optional
// bool, an array for an object, and an empty file. Every one keeps the decode prefix.
TEST(Load, DecodeFailures) {
  const std::string prefix = "decode local Brantel device configuration: ";
  for (const std::string& text : {std::string("{"), std::string("{} {}"), std::string("[]"),
                                 std::string(R"({"connection_idle_minutes": "5"})"),
                                 std::string(R"({"connection_idle_minutes": 1.5})"),
                                 std::string(R"({"connections": [{"owner_enabled": "yes"}]})"),
                                 std::string(R"({"capabilities": []})"), std::string("")}) {
    auto c = loadText(text);
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().Text().starts_with(prefix)) << text << " -> " << c.error().Text();
  }
}

// Applies one change to the valid document and expects this text from Load.
struct Case {
  // Shown in failure messages so the failing entry of the table can be found.
  const char* name;
  std::function<void(Json&)> change;
  std::optional<std::string> error;  // nullopt: accepted
};

TEST(Load, ChecksWithTheirTexts) {
  const std::string mode = "transport mode must be auto or relay-only";
  const std::string idle = "connection idle retention must be 1\u2013120 minutes (zero selects 60)";
  const std::string paths = "local Brantel configuration requires absolute state and key paths";
  const std::string store = "local Brantel configuration contains an unsupported key store";
  const std::string user = "device profile contains an invalid Owner SSH user";
  const std::string identity = "device profile requires a bounded paired identity";
  const std::string dup = "local Brantel configuration contains a duplicate device identity";
  const std::string relay = "device profile relay must be a strict wss:// URL";
  const std::string route = "device profile requires a bounded route and absolute token file";
  const std::string ca = "device profile relay CA path must be absolute";
  const std::string sni = "device profile relay server name exceeds limit";
  const std::string alias = "device profile contains an invalid Owner SSH host alias";
  // Builds a change that sets one member of connection `i`. The key and value are captured by
  // value, so the lambda outlives the call.
  auto conn = [](int i, const char* key, Json v) { return [=](Json& d) { d["connections"][i][key] = v; }; };
  const std::vector<Case> cases = {
      {"mode Auto", [](Json& d) { d["transport_mode"] = "Auto"; }, mode},
      {"mode empty", [](Json& d) { d["transport_mode"] = ""; }, std::nullopt},
      {"idle 120", [](Json& d) { d["connection_idle_minutes"] = 120; }, std::nullopt},
      {"idle 121", [](Json& d) { d["connection_idle_minutes"] = 121; }, idle},
      {"idle -1", [](Json& d) { d["connection_idle_minutes"] = -1; }, idle},
      {"bad name before paths",
       [](Json& d) {
         // Both the name and the state path break a rule, and the SSH name error is the one
         // reported, so SSH names are checked before paths.
         d["native_ssh_aliases"]["inst-2"]["current"] = "Lab";
         d["state_path"] = "rel";
       },
       "SSH name must start with a lowercase letter and contain at most 48 letters, digits, hyphens or underscores"},
      {"state relative", [](Json& d) { d["state_path"] = "state.json"; }, paths},
      {"key dir missing", [](Json& d) { d.erase("key_dir"); }, paths},
      {"key store missing", [](Json& d) { d.erase("key_store"); }, store},
      {"key store Platform", [](Json& d) { d["key_store"] = "Platform"; }, store},
      {"too many profiles",
       [](Json& d) {
         // Each copy gets a distinct instance, so 129 profiles fail on the count alone and not on
         // duplicate identity.
         Json base = d["connections"][0];
         d["connections"] = Json::array();
         for (int i = 0; i < 129; ++i) {
           base["instance"] = "i" + std::to_string(i);
           d["connections"].push_back(base);
         }
       },
       "local Brantel configuration contains too many device profiles"},
      {"128 profiles",
       [](Json& d) {
         Json base = d["connections"][0];
         d["connections"] = Json::array();
         // The record for "inst-2" is dropped because no connection keeps that instance here, so
         // the only thing this case varies is the count of 128.
         d.erase("native_ssh_aliases");
         for (int i = 0; i < 128; ++i) {
           base["instance"] = "i" + std::to_string(i);
           d["connections"].push_back(base);
         }
       },
       std::nullopt},
      {"profile mode", conn(0, "transport_mode", "relay_only"), mode},
      {"user with dot", conn(0, "owner_ssh_user", "first.last"), std::nullopt},
      {"user digit first", conn(0, "owner_ssh_user", "1root"), user},
      {"user 64", conn(0, "owner_ssh_user", std::string(64, 'u')), std::nullopt},
      {"user 65", conn(0, "owner_ssh_user", std::string(65, 'u')), user},
      {"user before identity",
       [](Json& d) {
         // Both the Owner user and the subject are bad, and the user error wins, so the Owner user
         // is checked before identity.
         d["connections"][0]["owner_ssh_user"] = "-x";
         d["connections"][0]["subject"] = "";
       },
       user},
      {"subject empty", conn(0, "subject", ""), identity},
      {"subject 257", conn(0, "subject", std::string(257, 's')), identity},
      {"instance 257 fails the name check first", conn(0, "instance", std::string(257, 'i')),
       "SSH name history limit exceeded"},
      {"duplicate identity with other relay",
       [](Json& d) {
         // Identity is subject plus instance. A copy that differs only in relay URL is a
         // duplicate, while the next case shows that the same instance under another subject is
         // accepted.
         Json c = d["connections"][0];
         c["relay_url"] = "wss://other.example/";
         d["connections"].push_back(c);
       },
       dup},
      {"same instance under another subject",
       [](Json& d) {
         Json c = d["connections"][0];
         c["subject"] = "Someone Else";
         d["connections"].push_back(c);
       },
       std::nullopt},
      {"duplicate before relay check",
       [](Json& d) {
         Json c = d["connections"][0];
         // The copy's relay URL is also invalid, yet the duplicate error is reported, so
         // duplicates are checked before relay URLs.
         c["relay_url"] = "https://x";
         d["connections"].push_back(c);
       },
       dup},
      {"relay user info", conn(0, "relay_url", "wss://u@relay.example/"), relay},
      {"relay query", conn(0, "relay_url", "wss://relay.example/?a=1"), relay},
      {"relay fragment", conn(0, "relay_url", "wss://relay.example/#f"), relay},
      {"relay https", conn(0, "relay_url", "https://relay.example/"), relay},
      {"relay no host", conn(0, "relay_url", "wss:///path"), relay},
      {"relay empty", conn(0, "relay_url", ""), relay},
      {"relay capital scheme with path", conn(0, "relay_url", "WSS://relay.example:8443/a/b"), std::nullopt},
      {"route empty", conn(0, "route", ""), route},
      {"route 256", conn(0, "route", std::string(256, 'r')), std::nullopt},
      {"route 257", conn(0, "route", std::string(257, 'r')), route},
      {"token relative", conn(0, "token_file", "token"), route},
      {"ca relative", conn(0, "relay_ca", "ca.pem"), ca},
      {"server name 253", conn(0, "relay_server_name", std::string(253, 'n')), std::nullopt},
      {"server name 254", conn(0, "relay_server_name", std::string(254, 'n')), sni},
      {"alias hyphen first", conn(1, "owner_host_alias", "-box"), alias},
      {"alias all kinds", conn(1, "owner_host_alias", "b0x-1.lan:22_a"), std::nullopt},
      {"alias digit first", conn(1, "owner_host_alias", "9box"), std::nullopt},
      {"alias non-ASCII", conn(1, "owner_host_alias", "b\u00f6x"), alias},
      {"alias 253", conn(1, "owner_host_alias", "a" + std::string(252, 'b')), std::nullopt},
      {"alias 254", conn(1, "owner_host_alias", "a" + std::string(253, 'b')), alias},
  };
  // Each case starts from a fresh document, so changes never accumulate between entries.
  for (const Case& c : cases) {
    Json doc = validDocument();
    c.change(doc);
    auto loaded = loadText(doc.dump());
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so `loaded.error()`
      // is never read from a successful result.
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().Text(), *c.error) << c.name;
    }
  }
}

TEST(Load, FileChecks) {
  const std::string unsafe = "local Brantel device configuration has unsafe permissions, type, or size";
  ConfigFile f;
  const std::string text = validDocument().dump();

  // 0644 adds group and other read bits and 0604 adds other read only; both are refused.
  auto open = Load(f.Write(text, 0644, "open.json"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), unsafe);
  EXPECT_FALSE(Load(f.Write(text, 0604, "other.json")));

  const std::string priv = f.Write(text, 0600, "private.json");
  // A link to a 0600 file loads, while a link to the 0644 file is refused. The mode and type
  // checks therefore apply to the link's target.
  ASSERT_EQ(::symlink(priv.c_str(), f.Join("link-private").c_str()), 0);
  auto linked = Load(f.Join("link-private"));
  EXPECT_TRUE(linked) << linked.error().Text();
  ASSERT_EQ(::symlink(f.Join("open.json").c_str(), f.Join("link-open").c_str()), 0);
  auto linked_open = Load(f.Join("link-open"));
  ASSERT_FALSE(linked_open);
  EXPECT_EQ(linked_open.error().Text(), unsafe);

  // A directory fails the regular-file check with the same text as bad permissions.
  ASSERT_EQ(::mkdir(f.Join("dir").c_str(), 0700), 0);
  auto dir = Load(f.Join("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), unsafe);

  const std::string missing = f.Join("missing.json");
  auto gone = Load(missing);
  ASSERT_FALSE(gone);
  // The stat error is wrapped with the path it names. ErrnoOf still finds ENOENT through the
  // wrapping, so callers can test for a missing file.
  EXPECT_EQ(gone.error().Text(),
            "load local Brantel device configuration: stat " + missing + ": no such file or directory");
  EXPECT_EQ(base::ErrnoOf(gone.error()), ENOENT);

  // Only the prefix is compared for a dangling link; the wrapped text is left unchecked.
  ASSERT_EQ(::symlink(missing.c_str(), f.Join("dangling").c_str()), 0);
  auto dangling = Load(f.Join("dangling"));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().Text().starts_with("load local Brantel device configuration: ")) << dangling.error().Text();
}

// A file of exactly 65536 bytes loads and one more byte is refused with the unsafe text. The size
// is checked before reading and decoding.
TEST(Load, SizeLimit) {
  const std::string text = validDocument().dump();
  // Padding with white space keeps the document valid.
  const std::string exact = text + std::string(kMaxConfigSize - text.size(), ' ');
  auto read = loadText(exact);
  EXPECT_TRUE(read) << read.error().Text();
  auto over = loadText(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "local Brantel device configuration has unsafe permissions, type, or size");
}

TEST(Load, EmptyPathMeansTheDefaultFile) {
  base::TestTempDir dir;
  // XDG_CONFIG_HOME is saved here and restored at the end, so the environment is left as it was
  // for later tests.
  const char* old = ::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto path = DefaultPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() + "/brantel/desktop/config.json");
  // An empty path loads DefaultPath's file; in the fresh directory it does not exist, so stat's
  // error names the default path.
  auto missing = Load("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "load local Brantel device configuration: stat " + *path +
                                        ": no such file or directory");
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

Config twoDevices() {
  auto c = loadText(validDocument().dump());
  // EXPECT is used rather than ASSERT because gtest's fatal assertions can only appear in
  // functions returning void.
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(Resolve, BuildsTheClientSettings) {
  const Config c = twoDevices();
  // Spaces, a tab and a newline around the selector are trimmed before matching
  // "subject@instance".
  auto r = c.Resolve("  Build Box@inst-2\t\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->connection, c.Connections[1]);
  // The connection's own "relay-only" replaces the file's "auto". Members not listed, including
  // the pool, broker and time-out settings, stay at their defaults. P2PPortPrediction stays false
  // because the second device does not set it.
  admincore::Config want;
  want.P2PSTUN = {"stun.example:3478"};
  want.TransportMode = "relay-only";
  want.ConnectionIdleMinutes = 30;
  want.StatePath = "/home/a/state.json";
  want.KeyDir = "/home/a/keys";
  want.KeyStore = "file";
  want.RelayURL = "wss://relay.example/v1";
  want.Route = "r2";
  want.TokenFile = "/home/a/token2";
  want.RelayCA = "/home/a/ca.pem";
  want.RelayServerName = "relay.example";
  want.AgentSubject = "Build Box";
  want.AgentInstance = "inst-2";
  EXPECT_EQ(r->client, want);

  auto first = c.Resolve("inst-1");
  ASSERT_TRUE(first) << first.error().Text();
  // The first device sets no transport mode, so the file's mode is used; its port prediction
  // carries over into the client settings.
  EXPECT_EQ(first->client.TransportMode, "auto");  // the file's default
  EXPECT_TRUE(first->client.P2PPortPrediction);
  EXPECT_EQ(first->client.Route, "r1");
  EXPECT_TRUE(c.Resolve("Alice Laptop"));
}

TEST(Resolve, Failures) {
  Config c = twoDevices();
  DeviceConnection crossed = c.Connections[0];
  // Because this subject equals inst-2, the selector "inst-2" matches two connections: the
  // original by instance and this one by subject.
  crossed.Subject = "inst-2";  // equal to the other device's instance
  crossed.Instance = "inst-3";
  c.Connections.push_back(crossed);
  DeviceConnection twin = c.Connections[0];
  twin.Subject = "Twin";
  c.Connections.push_back(twin);  // same instance as the first

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "device selector is required"},
      {" \t\u00a0", "device selector is required"},
      {"nobody", "device \"nobody\" has no local connection profile"},
      {" Alice laptop ", "device \"Alice laptop\" has no local connection profile"},
      {"inst-2", "device selector \"inst-2\" is ambiguous; use subject@instance"},
      {"inst-1", "device selector \"inst-1\" is ambiguous; use subject@instance"},
  };
  for (const auto& [selector, text] : cases) {
    auto r = c.Resolve(selector);
    ASSERT_FALSE(r) << selector;
    EXPECT_EQ(r.error().Text(), text) << selector;
  }
  // The full subject@instance form still picks Twin, even though two connections share "inst-1".
  auto exact = c.Resolve("Twin@inst-1");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->connection.Subject, "Twin");

  // A connection matching in several ways counts once.
  Config self;
  DeviceConnection same;
  same.Subject = "x";
  same.Instance = "x";
  // A Config with nothing but a connection works, because Resolve does not run Validate.
  self.Connections = {same};
  EXPECT_TRUE(self.Resolve("x"));
}

TEST(Switches, OwnerAndTunnel) {
  struct SwitchCase {
    std::optional<bool> rereradori, owner_enabled;
    bool owner_default;
    bool want;
  };
  // A false global switch overrides a true device switch. An unset device switch follows
  // owner_default. A true global switch with a false device switch gives false.
  const std::vector<SwitchCase> owner = {
      {false, true, true, false},          {std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, false, false}, {true, false, true, false},
      {std::nullopt, true, false, true},
  };
  for (const auto& sc : owner) {
    Config c;
    c.Capabilities.RereradoriOwner = sc.rereradori;
    c.Capabilities.OwnerDefault = sc.owner_default;
    DeviceConnection d;
    d.OwnerEnabled = sc.owner_enabled;
    EXPECT_EQ(c.OwnerEnabled(d), sc.want);
  }
  Config c;
  DeviceConnection d;
  // With nothing set, tunnels are on. A device's own "tunnel_enabled" wins over the file's
  // "tunnel_disabled" in both directions.
  EXPECT_TRUE(c.TunnelEnabled(d));
  c.Capabilities.TunnelDisabled = true;
  EXPECT_FALSE(c.TunnelEnabled(d));
  d.TunnelEnabled = true;
  EXPECT_TRUE(c.TunnelEnabled(d));
  c.Capabilities.TunnelDisabled = false;
  d.TunnelEnabled = false;
  EXPECT_FALSE(c.TunnelEnabled(d));
}

TEST(Helpers, OwnerUserTransportModeAndWindowsRoots) {
  DeviceConnection d;
  EXPECT_EQ(d.EffectiveTransportMode("auto"), "auto");
  d.TransportMode = "relay-only";
  EXPECT_EQ(d.EffectiveTransportMode("auto"), "relay-only");
  EXPECT_TRUE(ValidOwnerUser("_svc"));
  EXPECT_FALSE(ValidOwnerUser(""));
  EXPECT_FALSE(ValidOwnerUser("a b"));
  // A lowercase drive letter counts. "/C:" lacks the slash after the colon, a digit is not a
  // letter, and "C:/x" lacks the leading slash, so none of them counts. An empty list has no
  // Windows root.
  EXPECT_TRUE(WindowsFileRoots({"/home", "/C:/"}));
  EXPECT_TRUE(WindowsFileRoots({"/z:/Users"}));
  EXPECT_FALSE(WindowsFileRoots({"/C:", "/1:/", "C:/x", "/home"}));
  EXPECT_FALSE(WindowsFileRoots({}));
}

}  // namespace
}  // namespace brantel::adminconfig
