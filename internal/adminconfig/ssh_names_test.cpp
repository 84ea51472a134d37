/*
 * Exercises the SSH-name rules: default names built from a subject and an instance, the alias
 * pattern, lookups in both directions, and the validation of a whole configuration. The validation
 * test is table-driven: each case edits a fresh configuration holding devices i1 (Alice) and i2
 * (Bob), neither with a record, and states the expected error text or none.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/adminconfig/config.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/crypto.h"

namespace brantel::adminconfig {
namespace {

// Rebuilds the 12-character suffix without going through DefaultSSHAlias: the first six SHA-256
// bytes of the instance as two-digit hex.
std::string instanceHex(std::string_view instance) {
  const base::Sha256Digest d = base::Sha256(instance);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3], d[4], d[5]);
}

TEST(DefaultSSHAlias, Slugs) {
  const std::string hex = instanceHex("inst-1");
  ASSERT_EQ(hex.size(), 12u);
  // Each case is a subject and the slug expected between the "brantel-" prefix and the suffix.
  // "café bär" shows letters that stay non-ASCII after lower-casing: é becomes a hyphen, the space
  // after it adds none, giving "caf-b-r".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alice Laptop #2", "alice-laptop-2"},
      {"!!! ... ???", "host"},
      {"", "host"},
      {std::string(40, 'Q'), std::string(24, 'q')},
      // The 24th character of the slug is a hyphen, trimmed away.
      {std::string(23, 'a') + " b", std::string(23, 'a')},
      {"--Edge--Case--", "edge-case"},
      {"caf\u00e9 b\u00e4r", "caf-b-r"},
      // Unicode lower-casing reaches ASCII: the Kelvin sign and the dotted I.
      {"\u212a\u0130x", "kix"},
      {"a\xff\xfe" "b", "a-b"},
  };
  for (const auto& [subject, slug] : cases) {
    const std::string name = DefaultSSHAlias(subject, "inst-1");
    EXPECT_EQ(name, "brantel-" + slug + "-" + hex) << subject;
    EXPECT_TRUE(ValidSSHAlias(name)) << name;
  }
  // 100 letters are cut to a 24-character slug: 8 + 24 + 1 + 12 = 45, the longest a default name
  // can be.
  EXPECT_LE(DefaultSSHAlias(std::string(100, 'z'), "i").size(), 45u);
  // Equal subjects, different instances: only the digest differs.
  const std::string a = DefaultSSHAlias("Box", "one"), b = DefaultSSHAlias("Box", "two");
  EXPECT_NE(a, b);
  // Cutting the 12 hex characters off both leaves the same "brantel-box-" text.
  EXPECT_EQ(a.substr(0, a.size() - 12), b.substr(0, b.size() - 12));
}

TEST(ValidSSHAlias, Pattern) {
  EXPECT_TRUE(ValidSSHAlias("a"));
  EXPECT_TRUE(ValidSSHAlias("lab_1-x"));
  // 48 characters is the longest accepted; the next line's 49 fails.
  EXPECT_TRUE(ValidSSHAlias("a" + std::string(47, 'b')));
  EXPECT_FALSE(ValidSSHAlias("a" + std::string(48, 'b')));
  EXPECT_FALSE(ValidSSHAlias("Lab"));
  EXPECT_FALSE(ValidSSHAlias("1lab"));
  EXPECT_FALSE(ValidSSHAlias("-lab"));
  EXPECT_FALSE(ValidSSHAlias("la.b"));
  EXPECT_FALSE(ValidSSHAlias(""));
}

DeviceConnection device(std::string subject, std::string instance) {
  DeviceConnection d;
  d.Subject = std::move(subject);
  d.Instance = std::move(instance);
  return d;
}

TEST(SSHNames, LookupsBothWays) {
  Config c;
  c.Connections = {device("Alice", "i1"), device("Bob", "i2"), device("Carol", "i3")};
  // i2 has a full record, i3 a record with no current name, and "removed" a record whose instance
  // has no connection; Alice (i1) has none and so gets her default.
  c.NativeSSHAliases["i2"] = SSHNames{"bob", {"bobby"}, {"gone"}};
  c.NativeSSHAliases["i3"] = SSHNames{"", {"carol-old"}, {}};
  c.NativeSSHAliases["removed"] = SSHNames{"orphan", {}, {}};

  auto alice = c.SSHNamesFor(c.Connections[0]);
  EXPECT_EQ(alice.current, DefaultSSHAlias("Alice", "i1"));
  EXPECT_TRUE(alice.history.empty());
  auto bob = c.SSHNamesFor(c.Connections[1]);
  EXPECT_EQ(bob.current, "bob");
  EXPECT_EQ(bob.history, std::vector<std::string>{"bobby"});
  EXPECT_EQ(bob.deleted, std::vector<std::string>{"gone"});
  // A record's empty current is kept: no default replaces it.
  EXPECT_EQ(c.SSHNamesFor(c.Connections[2]).current, "");

  EXPECT_EQ(c.AliasInstance(DefaultSSHAlias("Alice", "i1")), std::optional<std::string>("i1"));
  EXPECT_EQ(c.AliasInstance("bob"), std::optional<std::string>("i2"));
  EXPECT_EQ(c.AliasInstance("bobby"), std::optional<std::string>("i2"));
  EXPECT_EQ(c.AliasInstance("carol-old"), std::optional<std::string>("i3"));
  // Deleted names, names of an unconnected record, a capitalised name and the empty string all
  // resolve to nothing.
  EXPECT_FALSE(c.AliasInstance("gone"));
  EXPECT_FALSE(c.AliasInstance("orphan"));
  EXPECT_FALSE(c.AliasInstance("Bob"));
  EXPECT_FALSE(c.AliasInstance(""));
  EXPECT_TRUE(c.ValidateSSHAliases());
}

// Numbered names such as h0, h1, h2, all valid aliases, used to fill a history or deleted list to
// an exact size.
std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(fmt::format("{}{}", prefix, i));
  return v;
}

TEST(SSHNames, Checks) {
  const std::string limit = "SSH name history limit exceeded";
  const std::string pattern =
      "SSH name must start with a lowercase letter and contain at most 48 letters, digits, hyphens or underscores";
  const std::string duplicate = "duplicate SSH name in device history";
  struct NamesCase {
    const char* name;
    std::function<void(Config&)> change;
    std::optional<std::string> error;
  };
  const std::vector<NamesCase> cases = {
      {"16 history", [](Config& c) { c.NativeSSHAliases["i1"] = {"a", names("h", 16), {}}; }, std::nullopt},
      {"17 history", [](Config& c) { c.NativeSSHAliases["i1"] = {"a", names("h", 17), {}}; }, limit},
      {"32 deleted", [](Config& c) { c.NativeSSHAliases["i1"] = {"a", {}, names("d", 32)}; }, std::nullopt},
      {"33 deleted", [](Config& c) { c.NativeSSHAliases["i1"] = {"a", {}, names("d", 33)}; }, limit},
      {"empty instance", [](Config& c) { c.Connections.push_back(device("X", "")); }, limit},
      {"record with empty instance", [](Config& c) { c.NativeSSHAliases[""] = {"zz", {}, {}}; }, limit},
      {"capital", [](Config& c) { c.NativeSSHAliases["i1"] = {"Abc", {}, {}}; }, pattern},
      {"49 characters", [](Config& c) { c.NativeSSHAliases["i1"] = {"a" + std::string(48, 'b'), {}, {}}; }, pattern},
      {"current repeats history", [](Config& c) { c.NativeSSHAliases["i1"] = {"a", {"a"}, {}}; }, duplicate},
      {"history in deleted", [](Config& c) { c.NativeSSHAliases["i1"] = {"", {"a"}, {"a"}}; }, duplicate},
      {"deleted name is another's current",
       [](Config& c) {
         c.NativeSSHAliases["i1"] = {"a", {}, {"shared"}};
         c.NativeSSHAliases["i2"] = {"shared", {}, {}};
       },
       "SSH name \"shared\" is already reserved for another device"},
      {"default name reserved",
       [](Config& c) { c.NativeSSHAliases["i2"] = {DefaultSSHAlias("Alice", "i1"), {}, {}}; },
       "SSH name \"" + DefaultSSHAlias("Alice", "i1") + "\" is already reserved for another device"},
      {"orphan record names stay reserved",
       [](Config& c) {
         // The "removed" record is checked after all connections, so i1 already owns "kept".
         c.NativeSSHAliases["i1"] = {"kept", {}, {}};
         c.NativeSSHAliases["removed"] = {"kept", {}, {}};
       },
       "SSH name \"kept\" is already reserved for another device"},
      {"too many records",
       [](Config& c) {
         for (int i = 0; i < 257; ++i) c.NativeSSHAliases[fmt::format("r{}", i)] = {fmt::format("n{}", i), {}, {}};
       },
       "too many SSH name records"},
      {"256 records",
       [](Config& c) {
         for (int i = 0; i < 255; ++i) c.NativeSSHAliases[fmt::format("r{}", i)] = {fmt::format("n{}", i), {}, {}};
       },
       std::nullopt},
      // A second connection of one instance is skipped: its default name is
      // not reserved, and the first connection's names are checked.
      {"one instance twice",
       [](Config& c) {
         c.Connections.push_back(device("Other", "i1"));
         c.NativeSSHAliases["i2"] = {DefaultSSHAlias("Other", "i1"), {}, {}};
       },
       std::nullopt},
  };
  // ASSERT_FALSE returns from the test at the first case that unexpectedly passes, so the cases
  // after it are then not run.
  for (const NamesCase& nc : cases) {
    Config c;
    c.Connections = {device("Alice", "i1"), device("Bob", "i2")};
    nc.change(c);
    auto s = c.ValidateSSHAliases();
    if (!nc.error) {
      EXPECT_TRUE(s) << nc.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << nc.name;
      EXPECT_EQ(s.error().Text(), *nc.error) << nc.name;
    }
  }
}

}  // namespace
}  // namespace brantel::adminconfig
