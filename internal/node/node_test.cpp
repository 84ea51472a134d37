/*
 * Tests Init, Load and the pairing methods of Local against file key stores in temporary
 * directories. NodeTest generates two agent bundles once for the suite and gives each test a fresh
 * directory holding admin/state.json and admin/keys. HookedStore wraps a FileStore so a test can
 * change the file system right after Init stores its secret, and it counts the rollback's
 * deletions. The tests trace fail-closed loading, rollback after a failed save, the PutPairing
 * replacement rules step by step, revocation, and threads racing on the state lock as separate
 * processes would. The platform key store case runs only when the environment announces a Secret
 * Service.
 */
#include "internal/node/node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/platform/filelock.h"

namespace brantel::node {
namespace {

using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// Reads the whole file as bytes; tests use it to snapshot a secret or state file and compare the
// file with that snapshot afterwards.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the entry names of dir, or none when dir does not exist, so an absent key directory counts
// as empty. directory_iterator gives no order, which is why tests compare against at most one
// expected entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A key store that runs a hook after each Put and counts deletions.
class HookedStore final : public keystore::Store {
 public:
  // Every call forwards to a FileStore in dir.
  explicit HookedStore(std::string dir) : inner_(std::move(dir)) {}
  base::Status Delete(std::string_view ref) const override {
    ++deletes;
    return inner_.Delete(ref);
  }
  base::Result<std::vector<std::uint8_t>> Get(std::string_view ref) const override { return inner_.Get(ref); }
  // The hook runs after the inner Put returns, whatever it returned, so it sees the secret already
  // stored. The Put's status is passed back unchanged.
  base::Status Put(std::string_view ref, std::span<const std::uint8_t> value) const override {
    auto st = inner_.Put(ref, value);
    if (after_put) after_put();
    return st;
  }
  std::function<void()> after_put;
  // It is mutable because Delete is const in the interface, and it counts calls, not successful
  // deletions.
  mutable int deletes = 0;

 private:
  keystore::FileStore inner_;
};

class NodeTest : public ::testing::Test {
 protected:
  // Bundles are generated once for the suite and never freed, and every test only reads them.
  static void SetUpTestSuite() {
    agent_a_ = new identity::Bundle(Make("agent-a"));
    agent_b_ = new identity::Bundle(Make("agent-b"));
  }
  // A function that returns a value cannot use ASSERT, so a failed generation aborts the whole
  // test binary. The lifetime is 24 * 30 hours, that is 30 days.
  static identity::Bundle Make(const char* subject) {
    auto g = identity::Generate(subject, "agent", "ns-1", std::chrono::hours(24 * 30), std::nullopt);
    if (!g) std::abort();
    return g->bundle;
  }
  // The digest is the peer bundle's own, so it has the 32 bytes PutPairing requires. Permissions
  // and profile are fixed, so two records differ only by status, pairing ID and time.
  static state::PairingRecord Record(const identity::Bundle& peer, std::string status, std::string id,
                                     std::int64_t updated) {
    state::PairingRecord r;
    r.Peer = peer;
    auto d = peer.Digest();
    r.PeerBundleDigest.assign(d->begin(), d->end());
    r.Status = std::move(status);
    r.Permissions.Diagnostic = true;
    r.MinimumProfile = "brantel-v1-x25519mlkem768-ed25519";
    r.PairingID = std::move(id);
    r.UpdatedAtUnix = updated;
    return r;
  }
  std::string StatePath() const { return dir_.Join("admin/state.json"); }
  std::string KeyDir() const { return dir_.Join("admin/keys"); }
  // Each call gives a new FileStore over the same directory, so a Load sees only what is on disk.
  std::shared_ptr<const keystore::Store> Keys() const { return std::make_shared<keystore::FileStore>(KeyDir()); }
  Local MustInit() {
    auto l = Init(StatePath(), Keys(), "admin-1", "admin", "ns-1", std::chrono::hours(24), std::nullopt);
    if (!l) ADD_FAILURE() << l.error().Text();
    return std::move(*l);
  }

  static inline identity::Bundle* agent_a_ = nullptr;
  static inline identity::Bundle* agent_b_ = nullptr;
  base::TestTempDir dir_;
};

// The secret is stored under "identity-" + keyset ID, and the file store keeps it as that name
// plus ".private.cbor", the key directory's only entry. Loading again gives equal state and the
// same two secret halves.
TEST_F(NodeTest, InitThenLoad) {
  Local local = MustInit();
  EXPECT_EQ(local.Data.SchemaVersion, 2);
  EXPECT_EQ(local.Data.Local.SubjectID, "admin-1");
  EXPECT_EQ(local.Data.Local.Role, "admin");
  EXPECT_EQ(local.Data.SecretRef, "identity-" + local.Data.Local.KeysetID);
  EXPECT_TRUE(local.Data.Pairings.empty());
  EXPECT_EQ(local.Store.Path, StatePath());
  EXPECT_EQ(Names(KeyDir()), std::vector<std::string>{local.Data.SecretRef + ".private.cbor"});

  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Data, local.Data);
  EXPECT_EQ(loaded->Secrets.Ed25519, local.Secrets.Ed25519);
  EXPECT_EQ(loaded->Secrets.MLDSA65Seed, local.Secrets.MLDSA65Seed);
}

// The existing empty file is refused by the first check, before the state directory or any secret
// is made. So the key directory never appears, and the file keeps its empty content.
TEST_F(NodeTest, InitRefusesAnExistingState) {
  stdfs::create_directories(dir_.Join("admin"));
  { std::ofstream(StatePath()) << ""; }
  auto l = Init(StatePath(), Keys(), "admin-1", "admin", "ns-1", {}, std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "state already exists; refusing to replace identity");
  EXPECT_FALSE(stdfs::exists(KeyDir()));
  EXPECT_EQ(ReadAll(StatePath()), "");
}

// stat of blocker/state.json gives ENOENT, so the first check passes and blocker is created as the
// state directory. After Put, the hook moves that directory away and writes a regular file named
// blocker, so the save fails with the directory error. Init then deletes its secret once. No state
// file loads, so nothing is unlinked and blocker still holds "x".
TEST_F(NodeTest, InitRollsBackItsSecret) {
  // Once the secret is stored, a file takes the state directory's place,
  // so the save cannot create it.
  auto keys = std::make_shared<HookedStore>(KeyDir());
  const std::string blocker = dir_.Join("blocker");
  keys->after_put = [&] {
    std::error_code ec;
    stdfs::rename(blocker, blocker + ".moved", ec);
    std::ofstream(blocker) << "x";
  };
  auto l = Init(blocker + "/state.json", keys, "admin-1", "admin", "ns-1", {}, std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), StartsWith("create state directory: "));
  EXPECT_EQ(keys->deletes, 1);
  EXPECT_TRUE(Names(KeyDir()).empty());
  EXPECT_EQ(ReadAll(blocker), "x");

  // A state path that cannot even be looked up: the error as it is, nothing
  // stored.
  auto bad = Init(blocker + "/state.json", Keys(), "admin-1", "admin", "ns-1", {}, std::nullopt);
  ASSERT_FALSE(bad);
  // blocker is now a regular file, so stat fails with ENOTDIR rather than ENOENT, and Init stops
  // before storing anything.
  EXPECT_EQ(bad.error().Text(), "stat " + blocker + "/state.json: not a directory");
  EXPECT_TRUE(Names(KeyDir()).empty());
}

// The hook creates a directory at the state path itself, so the save's rename onto it fails. The
// secret is deleted once, and the directory stays because it does not load as this call's state.
// No temporary with the ".state-" prefix may remain.
TEST_F(NodeTest, InitRollbackLeavesWhatOthersCreated) {
  // Between the existence check and the save, something else takes the
  // state path; the failed save must not remove it.
  auto keys = std::make_shared<HookedStore>(KeyDir());
  keys->after_put = [&] { stdfs::create_directories(StatePath()); };
  auto l = Init(StatePath(), keys, "admin-1", "admin", "ns-1", {}, std::nullopt);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), StartsWith("rename "));
  EXPECT_EQ(keys->deletes, 1);
  EXPECT_TRUE(stdfs::is_directory(StatePath()));
  EXPECT_TRUE(Names(KeyDir()).empty());
  for (const auto& name : Names(dir_.Join("admin"))) EXPECT_FALSE(name.starts_with(".state-")) << name;
}

// Each failure must come from its own stage. A missing state file gives state::ErrNotExist(), and
// another identity's secret under this reference is a mismatch. Bytes that are not CBOR fail to
// decode, and a deleted secret stays ErrSecretNotFound() under the wrapper. Putting the original
// bytes back makes Load succeed again.
TEST_F(NodeTest, LoadFailsClosed) {
  auto missing = Load(StatePath(), Keys());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(state::ErrNotExist()));

  Local local = MustInit();
  const std::string secret_path = KeyDir() + "/" + local.Data.SecretRef + ".private.cbor";
  const std::string secret = ReadAll(secret_path);

  // Another identity's secret under this state's reference.
  base::TestTempDir other_dir;
  auto other = Init(other_dir.Join("state.json"), std::make_shared<keystore::FileStore>(other_dir.Join("keys")),
                    "admin-2", "admin", "ns-1", {}, std::nullopt);
  ASSERT_TRUE(other);
  const std::string other_secret =
      ReadAll(other_dir.Join("keys/" + other->Data.SecretRef + ".private.cbor"));

  // The old file is removed first, so the new content goes into a newly created file, which is
  // then given mode 0600.
  auto replace_secret = [&](const std::string& content) {
    stdfs::remove(secret_path);
    std::ofstream(secret_path, std::ios::binary) << content;
    ::chmod(secret_path.c_str(), 0600);
  };
  // A good load first: a pair that passed is remembered, and what follows
  // must not be taken for it.
  ASSERT_TRUE(Load(StatePath(), Keys()));
  // The good load just before cached the pair by bundle and a digest of the secret bytes. These
  // bytes have another digest, so the full check runs and fails.
  replace_secret(other_secret);
  auto mismatch = Load(StatePath(), Keys());
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), StartsWith("local identity key mismatch: "));

  replace_secret("not cbor");
  auto undecodable = Load(StatePath(), Keys());
  ASSERT_FALSE(undecodable);
  EXPECT_THAT(undecodable.error().Text(), StartsWith("decode identity secret: "));

  ASSERT_TRUE(Keys()->Delete(local.Data.SecretRef));
  auto gone = Load(StatePath(), Keys());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "load identity secret: secret not found");
  EXPECT_TRUE(base::Is(gone.error(), keystore::ErrSecretNotFound()));

  replace_secret(secret);
  EXPECT_TRUE(Load(StatePath(), Keys()));
}

// Each case starts from a fresh Init, applies its steps in order and finally reloads from disk,
// which must hold the last accepted record. With the same pairing ID, paired never goes back to
// pending or revoked, whatever the time. With that same ID, an older time (9 after 10) or revoked
// to pending is accepted. Another pairing ID needs a strictly newer UpdatedAtUnix and the status
// pending or paired, so 10 after 10, revoked at 11 and 9 after 10 are refused.
TEST_F(NodeTest, PutPairingReplacementRules) {
  struct Step {
    state::PairingRecord record;
    std::string want;  // empty: accepted
  };
  // Flipping the lowest bit of the first byte keeps the length at 32 but changes the digest.
  auto other_digest = [](state::PairingRecord r) {
    r.PeerBundleDigest[0] ^= 1;
    return r;
  };
  auto short_digest = [](state::PairingRecord r) {
    r.PeerBundleDigest.pop_back();
    return r;
  };
  auto no_subject = [](state::PairingRecord r) {
    r.Peer.SubjectID.clear();
    return r;
  };
  const auto& a = *agent_a_;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"pending then paired", {{Record(a, "pending", "p1", 10), ""}, {Record(a, "paired", "p1", 10), ""}}},
      {"paired then pending", {{Record(a, "paired", "p1", 10), ""},
                               {Record(a, "pending", "p1", 11), "refusing to roll back paired state"}}},
      {"paired then revoked by put", {{Record(a, "paired", "p1", 10), ""},
                                      {Record(a, "revoked", "p1", 11), "refusing to roll back paired state"}}},
      {"paired again", {{Record(a, "paired", "p1", 10), ""}, {Record(a, "paired", "p1", 9), ""}}},
      {"revoked to pending", {{Record(a, "revoked", "p1", 10), ""}, {Record(a, "pending", "p1", 10), ""}}},
      {"other id, equal time", {{Record(a, "paired", "p1", 10), ""},
                                {Record(a, "paired", "p2", 10), "invalid replacement pairing epoch"}}},
      {"other id, newer, paired", {{Record(a, "paired", "p1", 10), ""}, {Record(a, "paired", "p2", 11), ""}}},
      {"other id, newer, pending", {{Record(a, "revoked", "p1", 10), ""}, {Record(a, "pending", "p2", 11), ""}}},
      {"other id, newer, revoked", {{Record(a, "paired", "p1", 10), ""},
                                    {Record(a, "revoked", "p2", 11), "invalid replacement pairing epoch"}}},
      {"other id, older", {{Record(a, "pending", "p1", 10), ""},
                           {Record(a, "paired", "p2", 9), "invalid replacement pairing epoch"}}},
      {"other bundle over revoked", {{Record(a, "revoked", "p1", 10), ""},
                                     {other_digest(Record(a, "paired", "p2", 11)),
                                      "refusing to replace a paired identity bundle"}}},
      {"digest of 31 bytes", {{short_digest(Record(a, "paired", "p1", 10)), "invalid pairing record"}}},
      {"no subject", {{no_subject(Record(a, "paired", "p1", 10)), "invalid pairing record"}}},
      {"no pairing id", {{Record(a, "paired", "", 10), "invalid pairing record"}}},
  };
  for (const auto& c : cases) {
    base::TestTempDir dir;
    auto l = Init(dir.Join("state.json"), std::make_shared<keystore::FileStore>(dir.Join("keys")), "admin-1",
                  "admin", "ns-1", {}, std::nullopt);
    ASSERT_TRUE(l) << l.error().Text();
    state::PairingRecord stored;
    for (const auto& step : c.steps) {
      auto st = l->PutPairing(step.record);
      if (step.want.empty()) {
        ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
        stored = step.record;
      } else {
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().Text(), step.want) << c.name;
      }
    }
    // What is on disk is the last accepted record.
    auto reloaded = Load(dir.Join("state.json"), std::make_shared<keystore::FileStore>(dir.Join("keys")));
    ASSERT_TRUE(reloaded) << reloaded.error().Text();
    const std::string key = PeerKey("agent", a.SubjectID, a.DeviceInstanceID);
    // An empty PairingID means no step was accepted, so the file must hold no pairing.
    if (stored.PairingID.empty()) {
      EXPECT_TRUE(reloaded->Data.Pairings.empty()) << c.name;
    } else {
      ASSERT_EQ(reloaded->Data.Pairings.count(key), 1u) << c.name;
      EXPECT_EQ(reloaded->Data.Pairings.at(key), stored) << c.name;
    }
  }
}

// The file root "/" passes PutPairing's own checks, but the save refuses it and names the peer
// key. The record stays in Data because the change is applied before saving, while the file keeps
// no pairing.
TEST_F(NodeTest, PutPairingKeepsTheRecordWhenTheSaveFails) {
  Local local = MustInit();
  state::PairingRecord bad = Record(*agent_a_, "paired", "p1", 10);
  bad.Permissions.FileRoots = {"/"};
  auto st = local.PutPairing(bad);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("invalid pairing \"agent:agent-a:"));
  EXPECT_EQ(local.Data.Pairings.size(), 1u);
  EXPECT_TRUE(Load(StatePath(), Keys())->Data.Pairings.empty());
}

TEST_F(NodeTest, RevokePairing) {
  Local local = MustInit();
  const auto& a = *agent_a_;
  const auto& b = *agent_b_;
  ASSERT_TRUE(local.PutPairing(Record(a, "paired", "p1", 10)));
  ASSERT_TRUE(local.PutPairing(Record(b, "pending", "p2", 10)));
  // UpdatedAtUnix becomes the whole seconds of now, 1800000000, which is why the expected record
  // below uses that number.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

  // b's record is pending, and only a paired record can be revoked.
  EXPECT_EQ(local.RevokePairing("agent", b.SubjectID, b.DeviceInstanceID, now).error().Text(),
            "active pairing does not exist");
  EXPECT_EQ(local.RevokePairing("agent", "nobody", "x", now).error().Text(), "active pairing does not exist");
  ASSERT_TRUE(local.RevokePairing("agent", a.SubjectID, a.DeviceInstanceID, now));
  // After the first revoke, a's record is revoked, so a second revoke finds no active pairing.
  EXPECT_EQ(local.RevokePairing("agent", a.SubjectID, a.DeviceInstanceID, now).error().Text(),
            "active pairing does not exist");

  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded);
  state::PairingRecord want = Record(a, "revoked", "p1", 1800000000);
  EXPECT_EQ(loaded->Data.Pairings.at(PeerKey("agent", a.SubjectID, a.DeviceInstanceID)), want);
}

// Two operations that loaded the state before either saved: each change is
// made to the file as it is under the state lock, so neither is lost, and
// the rules judge that file rather than the operation's older copy.
TEST_F(NodeTest, ChangesOfLocalsLoadedEarlierAreBothKept) {
  Local local = MustInit();
  const auto& a = *agent_a_;
  const auto& b = *agent_b_;
  const std::string key_a = PeerKey("agent", a.SubjectID, a.DeviceInstanceID);
  const std::string key_b = PeerKey("agent", b.SubjectID, b.DeviceInstanceID);
  ASSERT_TRUE(local.PutPairing(Record(a, "paired", "p1", 10)));
  auto first = Load(StatePath(), Keys());
  auto second = Load(StatePath(), Keys());
  ASSERT_TRUE(first && second);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

  ASSERT_TRUE(first->RevokePairing("agent", a.SubjectID, a.DeviceInstanceID, now));
  // second's Data still shows a as paired, but PutPairing reloads the file under the lock. So
  // first's revocation is kept, and b is added beside it.
  ASSERT_TRUE(second->PutPairing(Record(b, "paired", "p2", 10)));
  // This is judged against the file, where a is now revoked, not against second's older copy.
  auto again = second->RevokePairing("agent", a.SubjectID, a.DeviceInstanceID, now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "active pairing does not exist");
  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Data.Pairings.at(key_a).Status, "revoked");
  EXPECT_EQ(loaded->Data.Pairings.at(key_b).Status, "paired");
  EXPECT_EQ(second->Data, loaded->Data);

  // The file now holds another identity's state: nothing of this identity
  // is written into it.
  base::TestTempDir other_dir;
  ASSERT_TRUE(Init(other_dir.Join("state.json"), std::make_shared<keystore::FileStore>(other_dir.Join("keys")),
                   "admin-2", "admin", "ns-1", {}, std::nullopt));
  // The state file now carries another Local and SecretRef, so updateState stops before any change
  // and the file's bytes stay as copied.
  stdfs::copy_file(other_dir.Join("state.json"), StatePath(), stdfs::copy_options::overwrite_existing);
  const std::string replaced = ReadAll(StatePath());
  auto foreign = first->PutPairing(Record(b, "paired", "p2", 10));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "local identity changed since the state was loaded");
  EXPECT_EQ(ReadAll(StatePath()), replaced);
}

// Writers of other processes wait for the lock beside the state file (here
// threads, each with its own lock file description, and the test holding
// the lock while it makes a change of its own): every change lands.
TEST_F(NodeTest, ConcurrentWritersAllKeepTheirChange) {
  Local local = MustInit();
  constexpr int kWriters = 6;
  std::vector<identity::Bundle> agents;
  std::vector<Local> locals;
  for (int i = 0; i < kWriters; ++i) {
    agents.push_back(Make(("agent-w" + std::to_string(i)).c_str()));
    auto l = Load(StatePath(), Keys());
    ASSERT_TRUE(l) << l.error().Text();
    locals.push_back(std::move(*l));
  }
  // While the test holds the lock, each writer thread blocks inside its PutPairing at the lock on
  // state.json.lock.
  auto held = local.Store.Lock();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->Path(), StatePath() + ".lock");
  std::vector<base::Status> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] { results[i] = locals[i].PutPairing(Record(agents[i], "paired", "w", 10)); });
  state::Data mine = local.Data;
  mine.Pairings[PeerKey("agent", agent_a_->SubjectID, agent_a_->DeviceInstanceID)] =
      Record(*agent_a_, "paired", "p1", 10);
  // The test saves straight through the store, not through PutPairing, because it already holds
  // the lock.
  ASSERT_TRUE(local.Store.Save(mine));
  ASSERT_TRUE(held->Unlock());
  for (auto& w : writers) w.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded);
  // Six writers with distinct agents plus the test's own agent-a pairing give 6 + 1 = 7 records.
  // So no writer overwrote a state that was saved while it waited.
  EXPECT_EQ(loaded->Data.Pairings.size(), static_cast<std::size_t>(kWriters + 1));
}

// Two Inits at once: one identity, the other Init fails as for an existing
// state and leaves no secret of its own behind.
TEST_F(NodeTest, ConcurrentInitsLeaveOneIdentity) {
  // The race runs four times, each in a new directory, to give it more chances to land both ways.
  for (int round = 0; round < 4; ++round) {
    base::TestTempDir dir;
    const std::string keys_dir = dir.Join("admin/keys");
    std::vector<base::Result<Local>> results;
    results.reserve(2);
    // Each slot is prefilled with a failure so it exists before the threads assign to it by index.
    for (int i = 0; i < 2; ++i) results.emplace_back(base::Fail("not run"));
    std::atomic<int> waiting{2};
    std::vector<std::thread> inits;
    for (int i = 0; i < 2; ++i)
      inits.emplace_back([&, i] {
        // A start barrier: each thread counts itself in and spins until both have, so the two
        // Inits begin close together.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        results[i] = Init(dir.Join("admin/state.json"), std::make_shared<keystore::FileStore>(keys_dir),
                          "admin-" + std::to_string(i), "admin", "ns-1", {}, std::nullopt);
      });
    for (auto& t : inits) t.join();
    // Exactly one Init succeeds. The loser's error is the existing-state one, whether its first
    // check or the one under the lock refused it, and the key directory holds only the winner's
    // secret.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const Local& winner = results[0] ? *results[0] : *results[1];
    const base::Error& refused = results[0] ? results[1].error() : results[0].error();
    EXPECT_EQ(refused.Text(), "state already exists; refusing to replace identity");
    EXPECT_EQ(Names(keys_dir), std::vector<std::string>{winner.Data.SecretRef + ".private.cbor"});
    auto loaded = Load(dir.Join("admin/state.json"), std::make_shared<keystore::FileStore>(keys_dir));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Data, winner.Data);
  }
}

// A pending record never counts: with a paired and b pending, PairedPeer finds p1. Selection needs
// subject and instance together, and the role must match too, so a's identifiers under "admin" are
// not paired.
TEST_F(NodeTest, PairedPeerSelection) {
  Local local = MustInit();
  const auto& a = *agent_a_;
  const auto& b = *agent_b_;
  EXPECT_EQ(local.PairedPeer("agent").error().Text(), "no paired agent identity");
  EXPECT_EQ(local.PairedPeerIdentity("agent", "", "").error().Text(), "no paired agent identity");

  ASSERT_TRUE(local.PutPairing(Record(a, "paired", "p1", 10)));
  ASSERT_TRUE(local.PutPairing(Record(b, "pending", "p2", 10)));
  EXPECT_EQ(local.PairedPeer("agent")->PairingID, "p1");
  EXPECT_EQ(local.PairedPeerIdentity("agent", "", "")->PairingID, "p1");
  EXPECT_EQ(local.PairedPeerIdentity("agent", b.SubjectID, b.DeviceInstanceID).error().Text(),
            "selected agent identity is not paired");
  EXPECT_EQ(local.PairedPeerIdentity("agent", a.SubjectID, "").error().Text(),
            "peer subject and instance must be selected together");
  EXPECT_EQ(local.PairedPeerIdentity("agent", "", a.DeviceInstanceID).error().Text(),
            "peer subject and instance must be selected together");
  EXPECT_EQ(local.PairedPeerIdentity("admin", a.SubjectID, a.DeviceInstanceID).error().Text(),
            "selected admin identity is not paired");

  // The same pairing ID p2 may go from pending to paired. With two paired agents the role alone is
  // ambiguous, while explicit selection still finds each.
  ASSERT_TRUE(local.PutPairing(Record(b, "paired", "p2", 11)));
  EXPECT_EQ(local.PairedPeer("agent").error().Text(), "multiple paired agent identities require explicit selection");
  EXPECT_EQ(local.PairedPeerIdentity("agent", b.SubjectID, b.DeviceInstanceID)->PairingID, "p2");
  EXPECT_EQ(local.PairedPeerIdentity("agent", a.SubjectID, a.DeviceInstanceID)->PairingID, "p1");
}

TEST_F(NodeTest, PlatformKeyStore) {
  const char* ready = std::getenv("BRANTEL_SECRET_SERVICE_READY");
  if (!ready || std::string(ready) != "1")
    GTEST_SKIP() << "no Secret Service: run under scripts/with-secret-service (needs dbus-run-session and "
                    "gnome-keyring-daemon)";
  base::TestTempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto keys = KeyStore("platform", "");
  ASSERT_TRUE(keys);
  auto local = Init(StatePath(), *keys, "admin-1", "admin", "ns-1", {}, std::nullopt);
  ASSERT_TRUE(local) << local.error().Text();
  auto loaded = Load(StatePath(), *keys);
  EXPECT_TRUE(loaded) << loaded.error().Text();
  // The secret is removed from the platform store so repeated runs do not leave entries behind.
  EXPECT_TRUE((*keys)->Delete(local->Data.SecretRef));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace brantel::node
