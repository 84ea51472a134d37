/*
 * Tests for the state store, run through its public Save and Load and checked against the
 * package's internal encode, decode and validate. The fixture builds four identities once per
 * suite and gives each test a fresh temporary directory, holding a minimal valid state and records
 * that pass validation as built. Tests change one thing at a time and expect an exact error text,
 * or an error prefix, so the order of the checks matters as much as their outcome. The last two
 * tests hold many pairings, so that Load's parallel checking and its kept results are exercised.
 */
#include "internal/state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/state/state_internal.h"

namespace brantel::state {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the file in binary mode so that comparisons see the exact bytes Save wrote, with no
// newline translation.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes raw text, so a test can plant any bytes for Load without going through
// Save's encoding and validation.
void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Identities are made once: key generation is the slow part.
class StateTest : public ::testing::Test {
 protected:
  // The bundles are allocated once, never freed, and shared by every test of the suite through the
  // static pointers below.
  static void SetUpTestSuite() {
    local_ = new identity::Bundle(Make("admin-1", "admin", "ns-1"));
    agent_ = new identity::Bundle(Make("agent-1", "agent", "ns-1"));
    agent2_ = new identity::Bundle(Make("agent-2", "agent", "ns-1"));
    other_admin_ = new identity::Bundle(Make("admin-2", "admin", "ns-1"));
  }
  // Aborts the whole process when generation fails, because the suite cannot run without its
  // identities; each bundle is valid for one year.
  static identity::Bundle Make(const char* subject, const char* role, const char* ns) {
    auto g = identity::Generate(subject, role, ns, std::chrono::hours(24 * 365), std::nullopt);
    if (!g) std::abort();
    return g->bundle;
  }
  // The pairing map key form role:subject:instance, which validation requires to match the
  // record's peer (see the "key subject differs" case).
  static std::string KeyOf(const identity::Bundle& b) {
    return b.Role + ":" + b.SubjectID + ":" + b.DeviceInstanceID;
  }
  // A record that passes validation against the local admin: the peer's own bundle digest copied
  // in as bytes, paired status, one file root and a non-empty profile, pairing id and update time,
  // which the Validation cases clear one at a time.
  static PairingRecord Pairing(const identity::Bundle& peer) {
    PairingRecord r;
    r.Peer = peer;
    auto d = peer.Digest();
    r.PeerBundleDigest.assign(d->begin(), d->end());
    r.Status = std::string(kStatusPaired);
    r.Permissions.Diagnostic = true;
    r.Permissions.FileRoots = {"/srv"};
    r.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    r.PairingID = "0123456789abcdef0123456789abcdef";
    r.UpdatedAtUnix = 1700000000;
    return r;
  }
  // An active delegation that is valid only when stored under its own grant id: saving it under
  // "g2" fails with incomplete delegation metadata.
  static DelegationRecord Delegation(const std::string& grant_id) {
    DelegationRecord r;
    r.Delegation.Grant.Version = 1;
    r.Delegation.Grant.GrantID = grant_id;
    r.Delegation.Grant.Issuer = *other_admin_;
    r.Delegation.Grant.Delegate = *local_;
    r.Delegation.Grant.Agent = *agent_;
    r.Delegation.Grant.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    r.Status = std::string(kDelegationActive);
    r.AcceptedAtUnix = 1700000000;
    r.UpdatedAtUnix = 1700000000;
    return r;
  }
  // The smallest state that validates: schema 2, the local admin and a secret reference derived
  // from its keyset id, with no pairings or delegations.
  Data Base() const {
    Data d;
    d.SchemaVersion = 2;
    d.Local = *local_;
    d.SecretRef = "identity-" + local_->KeysetID;
    return d;
  }
  // The admin subdirectory does not exist at first, so Save must create it (with mode 0700, as the
  // round trip checks).
  std::string Path() const { return dir_.Join("admin/state.json"); }

  static inline identity::Bundle* local_ = nullptr;
  static inline identity::Bundle* agent_ = nullptr;
  static inline identity::Bundle* agent2_ = nullptr;
  static inline identity::Bundle* other_admin_ = nullptr;
  // A new directory for each test, so one test's files never reach another.
  base::TestTempDir dir_;
};

TEST_F(StateTest, SaveLoadRoundTrip) {
  Data d = Base();
  d.Pairings[KeyOf(*agent_)] = Pairing(*agent_);
  d.Delegations["g1"] = Delegation("g1");
  Store store{Path()};
  ASSERT_TRUE(store.Save(d));
  auto got = store.Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, d);

  // Save leaves the file at 0600 and its directory at 0700, with no temporary ".state-" file left
  // after its rename.
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("admin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("admin")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-")) << e.path();
}

// The empty state checks the outer form: two-space indentation, an empty pairings object still
// written, delegations left out entirely, and no final newline.
TEST_F(StateTest, WritingForm) {
  Store store{Path()};
  ASSERT_TRUE(store.Save(Base()));
  const std::string text = ReadAll(Path());
  EXPECT_THAT(text, StartsWith("{\n  \"schema_version\": 2,\n  \"local\": {\n    \"version\": 1,\n"));
  EXPECT_THAT(text, HasSubstr("\n  \"secret_ref\": \"identity-" + local_->KeysetID + "\",\n  \"pairings\": {}\n}"));
  EXPECT_EQ(text.find("delegations"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Members in table order, map entries sorted by key, byte fields padded
  // base64, empty lists and delegation fields left out.
  Data d = Base();
  // agent-2 is inserted first so that the order check below tests sorting by key, not insertion
  // order.
  d.Pairings[KeyOf(*agent2_)] = Pairing(*agent2_);
  d.Pairings[KeyOf(*agent_)] = Pairing(*agent_);
  ASSERT_TRUE(store.Save(d));
  const std::string two = ReadAll(Path());
  EXPECT_LT(two.find("\"" + KeyOf(*agent_) + "\""), two.find("\"" + KeyOf(*agent2_) + "\""));
  EXPECT_LT(two.find("\"peer_bundle_digest\""), two.find("\"status\""));
  // A false flag such as shell is still written, and members keep their fixed order: diagnostic,
  // shell, file_roots.
  EXPECT_THAT(two, HasSubstr("\"permissions\": {\n        \"diagnostic\": true,\n        \"shell\": false,\n"
                             "        \"file_roots\": [\n          \"/srv\"\n        ]\n      },"));
  EXPECT_EQ(two.find("tcp_targets"), std::string::npos);
  // Text is escaped as the usual JSON encoder does, HTML characters included.
  d.Pairings[KeyOf(*agent_)].Permissions.FileRoots = {"/a&b<c>"};
  ASSERT_TRUE(store.Save(d));
  // The escaped form on disk must decode back to the original characters.
  EXPECT_THAT(ReadAll(Path()), HasSubstr("\"/a\\u0026b\\u003cc\\u003e\""));
  EXPECT_EQ(Store{Path()}.Load()->Pairings.at(KeyOf(*agent_)).Permissions.FileRoots[0], "/a&b<c>");
  // These checks use the text without a delegated pairing: its authorization fields and zero time
  // window must not appear.
  EXPECT_EQ(two.find("authorization_kind"), std::string::npos);
  EXPECT_EQ(two.find("not_before_unix\": 0"), std::string::npos);
  // The digest is written as padded base64 of its raw bytes, through the same codec helper the
  // package uses.
  const auto digest = *agent_->Digest();
  EXPECT_THAT(two, HasSubstr("\"peer_bundle_digest\": \"" +
                             codec::detail::Base64Encode(std::span<const uint8_t>(digest)) + "\""));
}

TEST_F(StateTest, LoadFileErrors) {
  Store store{Path()};
  auto missing = store.Load();
  ASSERT_FALSE(missing);
  // A missing file is reported as the not-exist error itself, so callers can tell a first run from
  // a broken state.
  EXPECT_TRUE(missing.error().SameAs(ErrNotExist()));

  std::filesystem::create_directories(dir_.Join("admin"));
  WriteAll(Path(), "");
  // Empty and white-space-only text both decode to the same end-of-input error.
  EXPECT_EQ(store.Load().error().Text(), "decode state: EOF");
  WriteAll(Path(), " \n\t");
  EXPECT_EQ(store.Load().error().Text(), "decode state: EOF");

  // Exactly 1 MiB is parsed (white space fills it up), one byte more is not.
  ASSERT_TRUE(store.Save(Base()));
  std::string text = ReadAll(Path());
  // Pads with spaces to exactly kMaxStateSize bytes; trailing white space is allowed, so only the
  // size limit is tested.
  text.append(kMaxStateSize - text.size(), ' ');
  WriteAll(Path(), text);
  // The second Load call is made only to print its error text when the first one fails.
  EXPECT_TRUE(store.Load()) << store.Load().error().Text();
  WriteAll(Path(), text + " ");
  EXPECT_EQ(store.Load().error().Text(), "state file exceeds 1 MiB");
}

TEST_F(StateTest, ReadsTheOpenedFileOnly) {
  Store store{Path()};
  ASSERT_TRUE(store.Save(Base()));
  // A symbolic link to a state file is followed, and the state file is no
  // private input: a group-readable one loads.
  const std::string link = dir_.Join("link.json");
  // A symbolic link is followed, and 0644 permissions on the target are not refused.
  ASSERT_EQ(::symlink(Path().c_str(), link.c_str()), 0);
  EXPECT_TRUE(Store{link}.Load());
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  EXPECT_TRUE(store.Load());

  // A FIFO is refused at once instead of blocking the reader.
  const std::string fifo = dir_.Join("fifo.json");
  // Nothing opens the FIFO for writing, so an open or read that waited for a writer would hang the
  // test; Load must return an error at once.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = Store{fifo}.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read state: " + fifo + " is not a regular file");

  // A huge sparse file is refused after reading at most the limit plus one.
  const std::string huge = dir_.Join("huge.json");
  WriteAll(huge, "");
  // 1 << 34 bytes is 16 GiB; truncate makes a sparse file of that size without writing it, so the
  // test passes only if Load stops after the limit plus one byte.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 34), 0);
  EXPECT_EQ(Store{huge}.Load().error().Text(), "state file exceeds 1 MiB");
}

TEST_F(StateTest, StrictReading) {
  Store store{Path()};
  ASSERT_TRUE(store.Save(Base()));
  const std::string good = ReadAll(Path());
  const std::string head = "{\n  \"schema_version\": 2,";
  ASSERT_THAT(good, StartsWith(head));
  // rest begins at the newline before "local", so cases can splice a new first member in front of
  // it.
  const std::string rest = good.substr(head.size());
  // The secret reference as JSON text `ref` (any non-empty text will do).
  auto withRef = [&](const std::string& ref) {
    // The quoted prefix is 15 characters, so +14 lands on the value's opening quote; the next
    // quote after it closes the value. The value is replaced along with both its quotes, so ref
    // must supply its own.
    const size_t at = good.find("\"secret_ref\": \"") + 14;
    return good.substr(0, at) + ref + good.substr(good.find('"', at + 1) + 1);
  };

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: loads; else a prefix of the error text
  };
  // The string cases check that trailing-data detection skips escaped quotes, backslashes and
  // brackets inside strings. The case cases check that member names match without regard to case,
  // at top level and nested.
  const std::vector<Case> cases = {
      {"trailing newline", good + "\n", ""},
      {"leading white space", "\n " + good, ""},
      {"second object", good + "{}", "state contains trailing data"},
      {"second value after space", good + "\n{\"a\":1}", "state contains trailing data"},
      {"trailing garbage", good + "x", "state contains trailing data"},
      {"escapes and brackets in a string", withRef(R"("a\"}]\\b\\")"), ""},
      {"escapes and brackets in a string, then trailing data", withRef(R"("a\"}]\\b\\")") + "x",
       "state contains trailing data"},
      {"a string that never ends", withRef(R"("a\"})"), "decode state: json: "},
      {"unknown member", "{\"note\": \"x\"," + good.substr(1), "decode state: json: "},
      {"unknown nested member", head + "\"x\": {}," + rest, "decode state: json: "},
      {"unknown member in the local bundle", head + "\n  \"local\": {\"extra\": 1," + rest.substr(rest.find("\"local\": {") + 11),
       "decode state: json: "},
      {"nested member ignoring case", head + "\n  \"LOCAL\": {\"Subject_ID\": \"admin-1\"," +
                                          rest.substr(rest.find("\"local\": {") + 11), ""},
      {"member names ignoring case", "{\n  \"Schema_Version\": 2," + rest, ""},
      {"upper-case member", "{\n  \"SCHEMA_VERSION\": 2," + rest, ""},
      {"wrong type", "{\n  \"schema_version\": \"2\"," + rest, "decode state: json: "},
      {"cut short", good.substr(0, good.size() - 2), "decode state: json: "},
      {"not an object", "[]", "decode state: json: "},
      {"schema 1 is read as 2", "{\n  \"schema_version\": 1," + rest, ""},
      {"schema 3", "{\n  \"schema_version\": 3," + rest, "unsupported or incomplete state"},
      {"schema missing", "{" + rest, "unsupported or incomplete state"},
  };
  // Each case overwrites the same file, so a case that fails to decode never sees an earlier
  // case's text.
  for (const auto& c : cases) {
    WriteAll(Path(), c.text);
    auto got = store.Load();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->SchemaVersion, 2) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Text(), StartsWith(c.want)) << c.name;
    }
  }
  // The unknown-member error names the offending field exactly.
  WriteAll(Path(), "{\"note\": \"x\"," + good.substr(1));
  EXPECT_EQ(store.Load().error().Text(), "decode state: json: unknown field \"note\"");
}

// Validation is reached through Save, which must refuse an invalid state before writing anything;
// each case starts from Base.
TEST_F(StateTest, Validation) {
  struct Case {
    std::string name;
    std::function<void(Data&)> change;
    std::string want;
  };
  const std::string key = KeyOf(*agent_);
  const std::string quoted = "invalid pairing \"" + key + "\": ";
  // Builds a valid agent pairing, applies f and stores it under the correct key, so only f's
  // change can cause the expected failure.
  auto pairing = [&](std::function<void(PairingRecord&)> f) {
    return [=](Data& d) {
      PairingRecord r = Pairing(*agent_);
      f(r);
      d.Pairings[key] = r;
    };
  };
  // The fields a delegated pairing needs. Cases below show that its pairing id must be
  // "delegation:" plus the grant id, and that an empty issuer instance or an empty time window
  // (not_after equal to not_before) fails.
  auto delegated = [](PairingRecord& r) {
    r.AuthorizationKind = "delegation";
    r.AuthorizationID = "g1";
    r.IssuerSubject = "admin-2";
    r.IssuerInstance = "inst";
    r.NotBeforeUnix = 1700000000;
    r.NotAfterUnix = 1700086400;
    r.PairingID = "delegation:g1";
  };
  // Stores the g1 delegation under key k; any key other than its grant id fails.
  auto delegation = [](std::string k, std::function<void(DelegationRecord&)> f) {
    return [=](Data& d) {
      DelegationRecord r = Delegation("g1");
      f(r);
      d.Delegations[k] = r;
    };
  };
  const std::vector<Case> cases = {
      {"valid", pairing([](PairingRecord&) {}), ""},
      {"schema", [](Data& d) { d.SchemaVersion = 1; }, "unsupported or incomplete state"},
      {"secret ref", [](Data& d) { d.SecretRef.clear(); }, "unsupported or incomplete state"},
      {"local", [](Data& d) { d.Local.Version = 9; }, "invalid local identity: "},
      {"too many pairings",
       [&](Data& d) {
         // 257 empty records fail on their count alone, not on their contents, so the count limit
         // is checked before any record.
         for (int i = 0; i < 257; ++i) d.Pairings["k" + std::to_string(i)] = PairingRecord{};
       },
       "pairing count exceeds limit"},
      {"too many delegations",
       [&](Data& d) {
         // The same for delegations: the count error comes before any record check.
         for (int i = 0; i < 257; ++i) d.Delegations["k" + std::to_string(i)] = DelegationRecord{};
       },
       "delegation count exceeds limit"},
      {"peer", pairing([](PairingRecord& r) { r.Peer.Keys.clear(); }), quoted + "invalid peer identity: "},
      {"key subject differs",
       [&](Data& d) { d.Pairings["agent:other:" + agent_->DeviceInstanceID] = Pairing(*agent_); },
       "invalid pairing \"agent:other:" + agent_->DeviceInstanceID + "\": map key does not match peer identity"},
      {"peer with the local role",
       [&](Data& d) { d.Pairings[KeyOf(*other_admin_)] = Pairing(*other_admin_); },
       "invalid pairing \"" + KeyOf(*other_admin_) +
           "\": peer role or namespace is incompatible with local identity"},
      {"key checked before metadata",
       [&](Data& d) {
         // The record's metadata is also broken, yet the key mismatch is reported, so the key is
         // checked first.
         PairingRecord r = Pairing(*agent_);
         r.PairingID.clear();
         d.Pairings["agent:x:y"] = r;
       },
       "invalid pairing \"agent:x:y\": map key does not match peer identity"},
      {"quoted key", [&](Data& d) { d.Pairings["a\"b\n"] = Pairing(*agent_); },
       "invalid pairing \"a\\\"b\\n\": map key does not match peer identity"},
      {"kind before status", pairing([](PairingRecord& r) {
         r.AuthorizationKind = "x";
         r.Status = "x";
       }),
       quoted + "unknown pairing authorization kind"},
      {"pairing id", pairing([](PairingRecord& r) { r.PairingID.clear(); }), quoted + "incomplete pairing metadata"},
      {"profile", pairing([](PairingRecord& r) { r.MinimumProfile.clear(); }),
       quoted + "incomplete pairing metadata"},
      {"updated", pairing([](PairingRecord& r) { r.UpdatedAtUnix = 0; }), quoted + "incomplete pairing metadata"},
      {"delegated", pairing(delegated), ""},
      {"delegated with bare grant id", pairing([&](PairingRecord& r) {
         delegated(r);
         r.PairingID = "g1";
       }),
       quoted + "incomplete delegated pairing metadata"},
      {"delegated window", pairing([&](PairingRecord& r) {
         delegated(r);
         r.NotAfterUnix = r.NotBeforeUnix;
       }),
       quoted + "incomplete delegated pairing metadata"},
      {"delegated issuer", pairing([&](PairingRecord& r) {
         delegated(r);
         r.IssuerInstance.clear();
       }),
       quoted + "incomplete delegated pairing metadata"},
      {"kind", pairing([](PairingRecord& r) { r.AuthorizationKind = "grant"; }),
       quoted + "unknown pairing authorization kind"},
      {"status", pairing([](PairingRecord& r) { r.Status = "Paired"; }), quoted + "unknown pairing status"},
      {"digest of 31 bytes", pairing([](PairingRecord& r) { r.PeerBundleDigest.pop_back(); }),
       quoted + "peer identity digest mismatch"},
      {"other digest", pairing([](PairingRecord& r) { r.PeerBundleDigest[0] ^= 1; }),
       quoted + "peer identity digest mismatch"},
      {"permissions", pairing([](PairingRecord& r) { r.Permissions.FileRoots = {"/srv/"}; }),
       quoted + "invalid file transfer root"},
      {"delegation valid", delegation("g1", [](DelegationRecord&) {}), ""},
      {"delegation key", delegation("g2", [](DelegationRecord&) {}),
       "invalid delegation \"g2\": incomplete delegation metadata"},
      {"delegation times", delegation("g1", [](DelegationRecord& r) { r.UpdatedAtUnix = r.AcceptedAtUnix - 1; }),
       "invalid delegation \"g1\": incomplete delegation metadata"},
      {"active with revocation",
       delegation("g1", [](DelegationRecord& r) { r.Revocation.emplace().Revocation.GrantID = "g1"; }),
       "invalid delegation \"g1\": active delegation contains a revocation"},
      {"revoked without revocation", delegation("g1", [](DelegationRecord& r) { r.Status = "revoked"; }),
       "invalid delegation \"g1\": revoked delegation is missing its signed revocation"},
      {"revoked with another grant",
       delegation("g1",
                  [](DelegationRecord& r) {
                    r.Status = "revoked";
                    r.Revocation.emplace().Revocation.GrantID = "g2";
                  }),
       "invalid delegation \"g1\": revoked delegation is missing its signed revocation"},
      {"revoked", delegation("g1",
                             [](DelegationRecord& r) {
                               r.Status = "revoked";
                               r.Revocation.emplace().Revocation.GrantID = "g1";
                             }),
       ""},
      {"delegation status", delegation("g1", [](DelegationRecord& r) { r.Status = "paused"; }),
       "invalid delegation \"g1\": unknown delegation status"},
  };
  // A fresh Store is used for each case on the same path; only the Save result is checked.
  for (const auto& c : cases) {
    Data d = Base();
    c.change(d);
    auto st = Store{Path()}.Save(d);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().Text(), StartsWith(c.want)) << c.name;
    }
  }
}

TEST_F(StateTest, FailedSaveKeepsTheOldFile) {
  Store store{Path()};
  Data d = Base();
  d.Pairings[KeyOf(*agent_)] = Pairing(*agent_);
  ASSERT_TRUE(store.Save(d));
  const std::string before = ReadAll(Path());

  Data bad = d;
  // A single unknown status makes the whole Save fail, and the earlier file must stay byte for
  // byte.
  bad.Pairings.begin()->second.Status = "unknown";
  EXPECT_FALSE(store.Save(bad));
  EXPECT_EQ(ReadAll(Path()), before);

  // A Store with no path refuses to save before touching the filesystem.
  EXPECT_EQ(Store{}.Save(d).error().Text(), "invalid state path or data");

  // The rename fails onto a directory: the error as it is, no temporary
  // file left.
  const std::string dir_path = dir_.Join("admin/taken");
  // The target is a non-empty directory, so renaming the temporary file onto it fails; the error
  // names the temporary file made next to it in admin, and that file must be removed.
  std::filesystem::create_directories(dir_path + "/inside");
  auto st = Store{dir_path}.Save(d);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("rename " + dir_.Join("admin/.state-")));
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("admin")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-")) << e.path();
  EXPECT_EQ(ReadAll(Path()), before);

  // A file where the directory should be.
  WriteAll(dir_.Join("plain"), "x");
  auto nodir = Store{dir_.Join("plain/state.json")}.Save(d);
  ASSERT_FALSE(nodir);
  EXPECT_THAT(nodir.error().Text(), StartsWith("create state directory: mkdir " + dir_.Join("plain")));
}

// A state with many paired devices: its pairings are checked by several
// threads, and what a process checked before is kept. Neither may hide a
// pairing that changed between two loads, wherever it stands in the state.
constexpr int kPeers = 64;

// The 64 agent bundles are generated once, on first use, and shared by both many-pairing tests.
// Their keys sort as strings, so device-10 comes before device-2, and tests go through a key-order
// list instead of generation order.
const std::vector<identity::Bundle>& ManyPeers() {
  static const std::vector<identity::Bundle>* peers = [] {
    auto* v = new std::vector<identity::Bundle>;
    for (int i = 0; i < kPeers; ++i) {
      auto g = identity::Generate("device-" + std::to_string(i), "agent", "ns-1", std::chrono::hours(24 * 365),
                                  std::nullopt);
      if (!g) std::abort();
      v->push_back(g->bundle);
    }
    return v;
  }();
  return *peers;
}

// Each case first saves and loads the valid state, so any checked results the process keeps
// already exist. It then writes changed text directly through encode, skipping Save's validation.
// The load must still notice every change: the error names the first tampered pairing in key
// order, and a valid edit is returned as written.
TEST_F(StateTest, ManyPairingsChangedBetweenLoadsAreSeen) {
  const std::vector<identity::Bundle>* peers = &ManyPeers();
  Data valid = Base();
  for (const identity::Bundle& peer : *peers) valid.Pairings[KeyOf(peer)] = Pairing(peer);
  std::vector<std::string> keys;  // in key order
  for (const auto& [key, record] : valid.Pairings) keys.push_back(key);

  // The error suffix expected when a certificate's signature no longer verifies.
  const std::string self_signed = "invalid peer identity: endpoint certificate is not correctly self-signed: "
                                  "x509: Ed25519 verification failure";
  struct Case {
    std::string name;
    std::vector<int> tampered;  // positions in key order whose certificate signature is flipped
    int edited = -1;            // a position whose permissions change validly
    int reported = -1;          // the position the error names; -1: loads
  };
  const Case cases[] = {
      {"first tampered", {0}, -1, 0},
      {"middle tampered", {31}, -1, 31},
      {"last tampered", {kPeers - 1}, -1, kPeers - 1},
      {"two tampered report the first in key order", {50, 10}, -1, 10},
      {"last edited", {}, kPeers - 1, -1},
  };
  Store store{Path()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.Save(valid));
    ASSERT_TRUE(store.Load());  // every certificate checked and kept once
    Data changed = valid;
    // The last byte of a certificate's DER lies in its signature, so flipping it breaks the
    // self-signature and nothing else.
    for (int i : c.tampered) changed.Pairings.at(keys[i]).Peer.CertificateDER.back() ^= 0x01;
    if (c.edited >= 0) changed.Pairings.at(keys[c.edited]).Permissions.Shell = true;
    WriteAll(Path(), *internal::encode(changed));
    auto got = store.Load();
    if (c.reported < 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, changed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "invalid pairing \"" + keys[c.reported] + "\": " + self_signed);
    }
  }
}

// The end of the object that opens at text[at] (the test's states hold no
// bracket inside a string).
size_t ObjectEnd(const std::string& text, size_t at) {
  // Counts braces from text[at], which must be '{', and returns one past the brace that brings the
  // depth back to zero, or npos when the object never closes.
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// A large state's pairings are decoded and checked on the helpers, apart
// from the rest of the text. Whatever form the text takes, the load gives
// what decoding and checking the whole text in one go gives: the same
// state, or the same first failure.
TEST_F(StateTest, ManyPairingsLoadAsTheWholeTextReads) {
  // The reference result is what decoding the whole text in one go, then validating it, gives;
  // each case's Load must agree with it exactly.
  Data valid = Base();
  for (const identity::Bundle& peer : ManyPeers()) valid.Pairings[KeyOf(peer)] = Pairing(peer);
  std::vector<std::string> keys;
  for (const auto& [key, record] : valid.Pairings) keys.push_back(key);
  const std::string written = *internal::encode(valid);
  // The text of the pairing at position i in key order: "KEY": {...}.
  auto entry = [&](const std::string& text, int i) {
    const size_t at = text.find("\"" + keys[i] + "\": {");
    return std::make_pair(at, ObjectEnd(text, text.find('{', at)));
  };
  auto edited = [&](auto change) {
    std::string t = written;
    change(t);
    return t;
  };
  // A copy of pairing 3 that differs only by its shell flag, for splicing in as a duplicate later
  // in the text.
  Data shell = valid;
  shell.Pairings.at(keys[3]).Permissions.Shell = true;
  const std::string shell_text = *internal::encode(shell);

  const std::pair<const char*, std::string> cases[] = {
      {"as written", written},
      {"without white space", edited([](std::string& t) {
         // Drops each newline together with the indentation after it; spaces after colons stay.
         std::string out;
         for (size_t i = 0; i < t.size(); ++i) {
           if (t[i] == '\n') {
             while (i + 1 < t.size() && t[i + 1] == ' ') ++i;
             continue;
           }
           out += t[i];
         }
         t = out;
       })},
      {"pairings named in capitals", edited([](std::string& t) { t.replace(t.find("\"pairings\""), 10, "\"PAIRINGS\""); })},
      {"a pairing's name escaped", edited([&](std::string& t) { t.replace(entry(t, 5).first, 2, "\"\\u0061"); })},
      {"a pairing named twice keeps the last", edited([&](std::string& t) {
         // Appends a second entry for pairing 3, with shell on, after pairing 60; the later entry
         // must win, just as the whole-text reading decides.
         const auto [at, end] = entry(shell_text, 3);
         t.insert(entry(t, 60).second, ",\n" + shell_text.substr(at, end - at));
       })},
      {"pairings named twice keeps the last", edited([](std::string& t) { t.insert(t.rfind('}'), ",\"pairings\": {}"); })},
      {"the local bundle named twice", edited([&](std::string& t) {
         const size_t at = t.find("\"local\": {");
         // Repeats the local bundle's object, copied verbatim, as a second local member after the
         // first.
         t.insert(ObjectEnd(t, t.find('{', at)), ",\"local\": " + t.substr(t.find('{', at), ObjectEnd(t, t.find('{', at)) - t.find('{', at)));
       })},
      {"schema version 1", edited([](std::string& t) { t.replace(t.find("\"schema_version\": 2"), 19, "\"schema_version\": 1"); })},
      {"an unknown member deep in", edited([&](std::string& t) { t.insert(t.find('{', entry(t, 40).first) + 1, "\"extra\": 1,"); })},
      {"a pairing under another's name", edited([&](std::string& t) { t.replace(entry(t, 7).first + 1, keys[7].size(), keys[8]); })},
      {"a pairing that is no object", edited([&](std::string& t) {
         const auto [at, end] = entry(t, 9);
         t.replace(at, end - at, "\"" + keys[9] + "\": 7");
       })},
      {"a tampered digest late", edited([&](std::string& t) {
         // The quoted prefix is 23 characters, so at is the digest value's first base64 character;
         // toggling between A and B always changes it.
         const size_t at = t.find("\"peer_bundle_digest\": \"", entry(t, 62).first) + 23;
         t[at] = t[at] == 'A' ? 'B' : 'A';
       })},
      {"cut short", written.substr(0, written.size() - 2)},
      {"trailing data", written + " {}"},
  };
  Store store{Path()};
  ASSERT_TRUE(store.Save(valid));
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    WriteAll(Path(), text);
    auto got = store.Load();
    auto whole = internal::decode(text);
    base::Status checked = base::Ok();
    if (whole) {
      // Load reads schema 1 as the current version, so the reference does the same before
      // validating.
      if (whole->SchemaVersion == 1) whole->SchemaVersion = kSchemaVersion;
      checked = internal::validate(*whole);
    }
    if (whole && checked) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *whole);
    } else {
      ASSERT_FALSE(got);
      // On failure the texts must match exactly: the decode error when decoding fails, otherwise
      // the first validation failure.
      EXPECT_EQ(got.error().Text(), whole ? checked.error().Text() : whole.error().Text());
    }
  }
}

}  // namespace
}  // namespace brantel::state
