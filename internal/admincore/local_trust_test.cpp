/*
 * Tests the admin client's local trust operations on real files in fresh temporary directories:
 * identity creation and export, the three pairing steps with the test Agent's signatures between
 * them, delegation grants between two Admin nodes, local device revocation with its audit entries,
 * and the audit event helpers. Each test builds its own AdminNode values, so tests share no state.
 * A pairing test must run InitIdentity before PairArtifacts, because the request it writes is
 * signed by the local Admin identity.
 */
#include "internal/admincore/local_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/authorization/authorization.h"
#include "internal/base/testing_tempdir.h"
#include "internal/pairing/pairing_testing.h"

namespace brantel::admincore {
namespace {

using base::TestTempDir;

// One Admin node in its own directory with the file key store.
struct AdminNode {
  // Declared before `client`: members are initialised in declaration order, and Make reads this
  // directory's paths.
  TestTempDir dir;
  Client client = Make(dir);

  // Points the state file and key directory into the temporary directory and selects the file key
  // store; a failed New is reported with its text.
  static Client Make(const TestTempDir& dir) {
    Config cfg;
    cfg.StatePath = dir.Join("state.json");
    cfg.KeyDir = dir.Join("keys");
    cfg.KeyStore = "file";
    auto c = New(cfg);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  // Copies the settings and adds the Agent selection, which GrantDelegation uses to pick the
  // pairing it delegates.
  Client WithAgent(std::string subject, std::string instance) const {
    Config cfg = client.Config();
    cfg.AgentSubject = std::move(subject);
    cfg.AgentInstance = std::move(instance);
    return *New(cfg);
  }
  // Reads the audit log beside the state file in full; before the first entry is written there is
  // no file and the result is empty, which the revocation test relies on.
  std::string AuditLog() const {
    std::ifstream in(dir.Join("audit.jsonl"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// An Agent identity in the given namespace; the zero duration and empty option are passed to
// Generate as they are.
identity::Generated MakeAgent(std::string_view subject, std::string_view ns = "default") {
  auto g = identity::Generate(subject, "agent", ns, std::chrono::nanoseconds(0), std::nullopt);
  EXPECT_TRUE(g);
  return *g;
}

// Decode failures are recorded as test failures, and a default T is returned so the caller's later
// checks report what is missing.
template <class T>
T ReadArtifactAs(const std::string& path) {
  auto bytes = node::ReadArtifact(path);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  T out;
  EXPECT_TRUE(pairing::Decode(*bytes, out));
  return out;
}

// ASSERT in a void helper ends only this helper, not the calling test.
template <class T>
void WriteArtifactOf(const std::string& path, const T& v) {
  auto bytes = pairing::Encode(v);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(node::WritePublicFile(path, *bytes));
}

// Runs the Agent's two steps around PairingConfirm; returns the artifact
// paths (request, response, confirmation, receipt).
std::vector<std::string> PairArtifacts(AdminNode& admin, const identity::Generated& agent,
                                       const state::Permission& granted) {
  // Every artifact is named after the Agent's subject plus an extension; the delegation test
  // rebuilds the bundle path from paths[0] by dropping ".request", which is 8 characters.
  const std::string base = admin.dir.Join(agent.bundle.SubjectID);
  auto bundle_bytes = identity::EncodeBundle(agent.bundle);
  EXPECT_TRUE(node::WritePublicFile(base + ".bundle", *bundle_bytes));
  EXPECT_TRUE(PairingRequest(admin.client, base + ".bundle", base + ".request"));
  auto request = ReadArtifactAs<pairing::Request>(base + ".request");
  // A fixed nonce of 32 bytes, each of value 7, keeps the Agent's response deterministic.
  const pairing::Bytes nonce(32, 7);
  // The test Agent answers the Admin's request, granting exactly the permissions in `granted`.
  auto response = pairing::testing::SignResponse(request, agent.bundle, agent.secrets, granted, nonce);
  EXPECT_TRUE(response);
  WriteArtifactOf(base + ".response", *response);
  auto st = PairingConfirm(admin.client, base + ".request", base + ".response", base + ".confirmation");
  EXPECT_TRUE(st) << st.error().Text();
  auto confirmation = ReadArtifactAs<pairing::Confirmation>(base + ".confirmation");
  // The receipt is the Agent's signature over its own response and the Admin's confirmation, which
  // closes the chain PairingComplete checks.
  auto receipt = pairing::testing::SignReceipt(*response, confirmation, agent.secrets);
  EXPECT_TRUE(receipt);
  WriteArtifactOf(base + ".receipt", *receipt);
  return {base + ".request", base + ".response", base + ".confirmation", base + ".receipt"};
}

TEST(LocalIdentity, InitShowExport) {
  AdminNode admin;
  auto bad = InitIdentity(admin.client, "", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "identity subject is required");

  // An empty namespace becomes "default"; the bundle carries two public keys, 32 bytes of Ed25519
  // and 1952 bytes of ML-DSA-65.
  auto v = InitIdentity(admin.client, "alice", "");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Subject, "alice");
  EXPECT_EQ(v->Role, "admin");
  EXPECT_EQ(v->Namespace, "default");
  EXPECT_EQ(v->BundleDigest.size(), 64u);
  ASSERT_EQ(v->Keys.size(), 2u);
  EXPECT_EQ(v->Keys[0].Algorithm, "Ed25519");
  EXPECT_EQ(v->Keys[0].Bytes, 32);
  EXPECT_EQ(v->Keys[1].Algorithm, "ML-DSA-65");
  EXPECT_EQ(v->Keys[1].Bytes, 1952);

  // A second Init with the same subject is refused as well, and the stored identity keeps its
  // digest.
  auto again = InitIdentity(admin.client, "alice", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "state already exists; refusing to replace identity");
  auto shown = Identity(admin.client);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->BundleDigest, v->BundleDigest);

  ASSERT_TRUE(ExportIdentity(admin.client, admin.dir.Join("out/alice.bundle")));
  auto bytes = node::ReadArtifact(admin.dir.Join("out/alice.bundle"));
  ASSERT_TRUE(bytes);
  auto bundle = identity::DecodeBundle(*bytes, std::nullopt);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->SubjectID, "alice");

  // A new identity has no Agent pairings.
  auto devices = Devices(admin.client);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

TEST(LocalPairing, ChainStoresPairedRecordAndRefusesRollBack) {
  AdminNode admin;
  ASSERT_TRUE(InitIdentity(admin.client, "alice", ""));
  auto agent = MakeAgent("agent-b");
  state::Permission granted;
  granted.Shell = true;
  auto paths = PairArtifacts(admin, agent, granted);

  auto devices = Devices(admin.client);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  // PairingConfirm alone stores the record as "pending"; only PairingComplete moves it to
  // "paired".
  EXPECT_EQ((*devices)[0].Status, "pending");

  auto view = PairingComplete(admin.client, paths[0], paths[1], paths[2], paths[3]);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->Status, "paired");
  // Diagnostic is reported although `granted` set only Shell.
  EXPECT_TRUE(view->Diagnostic);
  EXPECT_TRUE(view->Shell);
  // The view PairingComplete returns leaves the authorization fields empty; Devices fills them
  // from the stored record, as the checks below show.
  EXPECT_TRUE(view->AuthorizationKind.empty());

  devices = Devices(admin.client);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  const DeviceView& d = (*devices)[0];
  EXPECT_EQ(d.Status, "paired");
  EXPECT_EQ(d.AuthorizationKind, "direct-pairing");
  EXPECT_EQ(d.AuthorizationID, d.PairingID);
  EXPECT_EQ(d.IssuerSubject, "alice");
  EXPECT_TRUE(d.ExpiresAt.empty());
  // An empty list is written as null, while an empty expiry and a zero round-trip time are left
  // out of the object.
  auto j = DeviceViewJSON(d);
  EXPECT_TRUE(j["file_roots"].is_null());
  EXPECT_FALSE(j.contains("expires_at"));
  EXPECT_FALSE(j.contains("endpoint_rtt_ms"));

  // Confirming the same request and response again after completion would move the record back to
  // "pending", and is refused.
  auto again = PairingConfirm(admin.client, paths[0], paths[1], admin.dir.Join("again.confirmation"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "refusing to roll back paired state");

  // An empty path is refused before any artifact is read.
  auto missing = PairingComplete(admin.client, paths[0], "", paths[2], paths[3]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "all pairing artifact paths are required");
}

TEST(LocalPairing, CompleteRefusesAnotherAdminsChain) {
  AdminNode alice, mallory;
  ASSERT_TRUE(InitIdentity(alice.client, "alice", ""));
  ASSERT_TRUE(InitIdentity(mallory.client, "mallory", ""));
  auto agent = MakeAgent("agent-a");
  // The chain is built by mallory's node, so its request carries mallory's identity, not alice's.
  auto paths = PairArtifacts(mallory, agent, {});
  auto got = PairingComplete(alice.client, paths[0], paths[1], paths[2], paths[3]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pairing request was not made by this Admin identity");
  auto devices = Devices(alice.client);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty()) << "nothing stored";
}

TEST(LocalDelegation, GrantInstallRevoke) {
  AdminNode issuer, delegate;
  ASSERT_TRUE(InitIdentity(issuer.client, "alice", ""));
  ASSERT_TRUE(InitIdentity(delegate.client, "bob", ""));
  auto agent = MakeAgent("agent-a");
  state::Permission granted;
  granted.FileRoots = {"/srv"};
  auto paths = PairArtifacts(issuer, agent, granted);
  ASSERT_TRUE(PairingComplete(issuer.client, paths[0], paths[1], paths[2], paths[3]));

  ASSERT_TRUE(ExportIdentity(delegate.client, delegate.dir.Join("bob.bundle")));
  Client selecting = issuer.WithAgent("agent-a", agent.bundle.DeviceInstanceID);
  const std::string grant_path = issuer.dir.Join("grant");
  // Both a zero validity and 2592001 seconds, which is 30 days of 86400 seconds plus one, are
  // refused with the same text.
  for (auto validity : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::seconds(2592001))}) {
    auto bad = GrantDelegation(selecting, delegate.dir.Join("bob.bundle"), grant_path, validity, true, false, {}, {},
                               {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "delegate bundle, output path, and a validity of at most 30 days are required");
  }
  // The Agent's own bundle is a valid identity file, but its role is not admin.
  auto agent_bundle = GrantDelegation(selecting, paths[0].substr(0, paths[0].size() - 8) + ".bundle", grant_path,
                                      std::chrono::hours(1), true, false, {}, {}, {});
  ASSERT_FALSE(agent_bundle);
  EXPECT_EQ(agent_bundle.error().Text(), "delegate bundle is not an Admin identity");

  // The grant narrows the pairing's file root "/srv" to "/srv/app".
  auto view = GrantDelegation(selecting, delegate.dir.Join("bob.bundle"), grant_path, std::chrono::hours(24), true,
                              false, {"/srv/app"}, {}, {});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->DelegateSubject, "bob");
  EXPECT_EQ(view->AgentSubject, "agent-a");

  // Installing the same grant twice succeeds both times with the same grant ID, and the device
  // list below still holds one entry.
  for (int i = 0; i < 2; ++i) {
    auto installed = InstallDelegation(delegate.client, grant_path);
    ASSERT_TRUE(installed) << installed.error().Text();
    EXPECT_EQ(installed->GrantID, view->GrantID);
  }
  auto devices = Devices(delegate.client);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].AuthorizationKind, "delegation");
  EXPECT_EQ((*devices)[0].IssuerSubject, "alice");
  EXPECT_EQ((*devices)[0].ExpiresAt, view->ExpiresAt);
  // The delegated pairing reports Diagnostic as true.
  EXPECT_FALSE((*devices)[0].Diagnostic == false);

  // The delegate did not issue the grant, so it may not revoke it, and no output file is written.
  auto not_issuer = CreateDelegationRevocation(delegate.client, grant_path, "x", delegate.dir.Join("rev"));
  ASSERT_FALSE(not_issuer);
  EXPECT_EQ(not_issuer.error().Text(), "only the grant issuer can sign its revocation");
  EXPECT_FALSE(std::filesystem::exists(delegate.dir.Join("rev")));
  auto revoked = CreateDelegationRevocation(issuer.client, grant_path, "operator-revoked", issuer.dir.Join("rev"));
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_TRUE(std::filesystem::exists(issuer.dir.Join("rev")));
}

TEST(LocalRevocation, RecordsStartedThenCompleted) {
  AdminNode admin;
  ASSERT_TRUE(InitIdentity(admin.client, "alice", ""));
  auto agent = MakeAgent("agent-a");
  auto paths = PairArtifacts(admin, agent, {});
  ASSERT_TRUE(PairingComplete(admin.client, paths[0], paths[1], paths[2], paths[3]));
  const std::string instance = agent.bundle.DeviceInstanceID;

  // Refused reasons: empty, 129 characters long, containing a carriage return, and a lone UTF-8
  // lead byte.
  for (std::string reason : {std::string(), std::string(129, 'x'), std::string("a\rb"), std::string("\xc3")}) {
    auto bad = RevokeDevice(admin.client, "agent-a", instance, reason);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "a bounded audit-safe revocation reason is required");
  }
  // A refused reason is rejected before the "started" entry, so the log stays empty.
  EXPECT_EQ(admin.AuditLog(), "");

  auto st = RevokeDevice(admin.client, "agent-a", instance, "operator-retired");
  ASSERT_TRUE(st) << st.error().Text();
  const std::string log = admin.AuditLog();
  // The entries are located by their position in the log: "started" must come before "completed".
  auto started = log.find("\"result\":\"started\"");
  auto completed = log.find("\"result\":\"completed\"");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
  EXPECT_NE(log.find("\"reason_code\":\"operator-retired\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"type\":\"device-lifecycle\""), std::string::npos) << log;

  auto devices = Devices(admin.client);
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0].Status, "revoked");

  // A second revocation of a revoked Agent is refused and appends nothing to the log.
  auto again = RevokeDevice(admin.client, "agent-a", instance, "operator-retired");
  ASSERT_FALSE(again);
  EXPECT_EQ(admin.AuditLog(), log) << "no entry for a refused revocation";
}

TEST(AuditEvents, AuthorizationFields) {
  audit::Event e;
  e.ActorSubject = "alice";
  e.ActorInstance = "inst-a";
  state::PairingRecord direct;
  direct.PairingID = "p1";
  direct.UpdatedAtUnix = 1700000000;
  direct.IssuerSubject = "ignored";
  // A direct pairing takes the issuer from the acting Admin, not from the record's IssuerSubject;
  // its policy version is "direct:", the pairing ID, ":", and the record's update time.
  audit::Event got = operationAuditEvent(direct, e);
  EXPECT_EQ(got.AuthorizationKind, "direct-pairing");
  EXPECT_EQ(got.AuthorizationID, "p1");
  EXPECT_EQ(got.IssuerSubject, "alice");
  EXPECT_EQ(got.IssuerInstance, "inst-a");
  EXPECT_EQ(got.PolicyVersion, "direct:p1:1700000000");

  state::PairingRecord delegated;
  delegated.PairingID = "delegation:g1";
  delegated.AuthorizationKind = "delegation";
  delegated.AuthorizationID = "g1";
  delegated.IssuerSubject = "carol";
  delegated.IssuerInstance = "inst-c";
  delegated.NotAfterUnix = 1800000000;
  // A delegated pairing takes the issuer and authorization ID from the record, and its policy
  // version uses the expiry instead of the update time.
  got = operationAuditEvent(delegated, e);
  EXPECT_EQ(got.AuthorizationKind, "delegation");
  EXPECT_EQ(got.AuthorizationID, "g1");
  EXPECT_EQ(got.IssuerSubject, "carol");
  EXPECT_EQ(got.PolicyVersion, "delegation:g1:1800000000");

  got = withResult(got, "failed", "why", 12);
  EXPECT_EQ(got.Result, "failed");
  EXPECT_EQ(got.ReasonCode, "why");
  EXPECT_EQ(got.Bytes, 12);

  // A request identifier is 32 characters long.
  auto id = NewRequestID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
}

TEST(AuditEvents, OwnerAccessRefusesInputsFirst) {
  // Every case below is refused by input checks alone; only the valid input reaches the state and
  // finds none.
  AdminNode admin;  // no identity: a refused input never reaches the state
  const std::string good(32, 'a');
  struct Case {
    std::string id, action, result, want;
  } cases[] = {
      {std::string(32, 'A'), "exec", "started", "invalid Owner access request"},
      {std::string(31, 'a'), "exec", "started", "invalid Owner access request"},
      {std::string(33, 'a'), "exec", "started", "invalid Owner access request"},
      {good, "shell", "started", "invalid Owner access action"},
      {good, "exec", "exited", "invalid Owner access result"},
  };
  for (const Case& c : cases) {
    auto st = RecordOwnerAccess(admin.client, c.id, c.action, c.result);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  auto st = RecordOwnerAccess(admin.client, good, "exec", "started");
  ASSERT_FALSE(st);
  // The valid request fails only because no state file exists.
  EXPECT_TRUE(base::Is(st.error(), state::ErrNotExist())) << st.error().Text();
}

}  // namespace
}  // namespace brantel::admincore
