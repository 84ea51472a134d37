/*
 * Runs the Admin functions against the Agent helpers, using identities generated once for the
 * whole suite. Each test starts from a valid request and response, then changes one field. An
 * edited request is re-signed, so that only the intended check fails, and the error text is
 * compared exactly. The tests cover the full chain, the boundaries of the request window, refused
 * messages, wrapped proof errors, the links between the four messages, permission normalisation
 * and transcript framing.
 */
#include "internal/pairing/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/clock.h"
#include "internal/pairing/pairing_testing.h"

namespace brantel::pairing {
namespace {

using identity::Bundle;
using identity::Generated;
using identity::WallTime;
using std::chrono::seconds;

Generated Make(std::string_view subject, std::string_view role, std::string_view ns = "example-ns") {
  auto g = identity::Generate(subject, role, ns, std::chrono::nanoseconds(0), std::nullopt);
  // A failure is recorded but an empty Generated is returned, so the suite keeps running and the
  // dependent checks fail instead.
  if (!g) ADD_FAILURE() << g.error().Text();
  return g ? std::move(*g) : Generated{};
}

// Identities are slow to make: one set for the whole suite.
struct Parties {
  // other_agent shares the admin's namespace and foreign_agent does not, so the target mismatch
  // and the namespace mismatch can each be reached.
  Generated admin = Make("alice", "admin");
  Generated other_admin = Make("bob", "admin");
  Generated agent = Make("agent-1", "agent");
  Generated other_agent = Make("agent-2", "agent");
  Generated foreign_agent = Make("agent-3", "agent", "other-ns");
};
const Parties& P() {
  // Built on the first call and shared by every test, and never destroyed.
  static const Parties* p = new Parties();
  return *p;
}

WallTime Now() { return base::SystemWallClock().Now(); }
int64_t UnixNow() { return std::chrono::floor<seconds>(Now().time_since_epoch()).count(); }

// Exactly 32 bytes, so responses pass the AgentNonce length check.
const Bytes kNonce(32, 0x5a);

// Diagnostic is set off and one root is repeated, so the stored record shows the diagnostic switch
// forced on and the roots sorted without duplicates.
state::Permission SomePermissions() {
  state::Permission p;
  p.Diagnostic = false;
  p.Shell = true;
  p.FileRoots = {"/srv/b", "/srv/a", "/srv/b"};
  p.TCPTargets = {"127.0.0.1:22"};
  return p;
}

Request MustRequest(const Generated& agent = P().agent, std::optional<WallTime> at = std::nullopt) {
  auto r = NewRequest(at, P().admin.bundle, P().admin.secrets, agent.bundle);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Request{};
}

// Re-signs a request after its fields were changed.
void Resign(Request& r, const Generated& admin = P().admin) {
  auto bytes = RequestUnsignedBytes(r);
  ASSERT_TRUE(bytes);
  auto proof = identity::SignProof(admin.bundle, admin.secrets, kContextRequest, *bytes);
  ASSERT_TRUE(proof) << proof.error().Text();
  r.Proof = *proof;
}

// The edit runs before signing, so the response proof stays valid and only the field check can
// fail.
Response MustResponse(const Request& req, const Generated& agent = P().agent,
                      const std::function<void(Response&)>& edit = [](Response&) {}) {
  auto r = testing::SignResponse(req, agent.bundle, agent.secrets, SomePermissions(), kNonce, edit);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Response{};
}

TEST(Pairing, FullChainGivesPendingThenPairedRecord) {
  Request req = MustRequest();
  EXPECT_EQ(req.Version, 1);
  EXPECT_EQ(req.PairingID.size(), 32u);
  EXPECT_EQ(req.ExpiresAtUnix - req.CreatedAtUnix, 900);
  EXPECT_EQ(req.Nonce.size(), 32u);

  Response resp = MustResponse(req);
  auto confirmed = Confirm(std::nullopt, req, resp, P().admin.secrets);
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  const state::PairingRecord& pending = confirmed->record;
  EXPECT_EQ(pending.Status, "pending");
  EXPECT_EQ(pending.PairingID, req.PairingID);
  EXPECT_EQ(pending.Peer, P().agent.bundle);
  auto agent_digest = P().agent.bundle.Digest();
  ASSERT_TRUE(agent_digest);
  EXPECT_EQ(pending.PeerBundleDigest, Bytes(agent_digest->begin(), agent_digest->end()));
  EXPECT_EQ(pending.MinimumProfile, kProfile);
  EXPECT_TRUE(pending.Permissions.Diagnostic) << "the diagnostic switch is forced on";
  EXPECT_TRUE(pending.Permissions.Shell);
  EXPECT_EQ(pending.Permissions.FileRoots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_TRUE(pending.Permissions.PrivilegedActions.empty());
  EXPECT_TRUE(pending.AuthorizationKind.empty());
  // The record is stamped with the resolved time; five seconds allows for slow runs.
  EXPECT_LE(std::abs(pending.UpdatedAtUnix - UnixNow()), 5);

  auto receipt = testing::SignReceipt(resp, confirmed->confirmation, P().agent.secrets);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  auto paired = Complete(std::nullopt, req, resp, confirmed->confirmation, *receipt);
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_EQ(paired->Status, "paired");
  EXPECT_EQ(paired->PairingID, req.PairingID);
  EXPECT_EQ(paired->Permissions, pending.Permissions);

  // Every artifact survives its own encoding.
  auto enc = Encode(req);
  ASSERT_TRUE(enc);
  Request back;
  ASSERT_TRUE(Decode(*enc, back));
  EXPECT_EQ(back, req);
  auto enc_receipt = Encode(*receipt);
  ASSERT_TRUE(enc_receipt);
  Response wrong;
  // The receipt's encoding cannot be decoded as a Response.
  EXPECT_FALSE(Decode(*enc_receipt, wrong)) << "a receipt is no response";
}

TEST(Pairing, RequestWindow) {
  const int64_t t = UnixNow();
  struct Case {
    const char* name;
    int64_t created, expires;  // relative to now
    bool ok;
  };
  // With now fixed at t: created 60 ahead gives t = created-60 and passes, 61 ahead fails;
  // expiring at t fails because the end is excluded; an 801-(-100)=901 s window fails.
  const Case cases[] = {
      {"created 60 s ahead", 60, 960, true},
      {"created 61 s ahead", 61, 961, false},
      {"expires now", -900, 0, false},
      {"expires in a second", -899, 1, true},
      {"901 s window", -100, 801, false},
      {"900 s window", -100, 800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MustRequest();
    req.CreatedAtUnix = t + c.created;
    req.ExpiresAtUnix = t + c.expires;
    Resign(req);
    // A fixed now, rather than the clock, keeps each boundary exact however long the test takes.
    auto got = Confirm(WallTime(seconds(t)), req, MustResponse(req), P().admin.secrets);
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "pairing request expired or has invalid validity");
    }
  }
}

TEST(Pairing, RefusedRequestsAndResponses) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit_request;  // then re-signed
    std::function<void(Response&)> edit_response;
    const Generated* responder;
    std::string want;
  };
  // Where a request edit is given it is re-signed; where a response edit is given the response is
  // signed after the edit, so only the named check fires.
  const Case cases[] = {
      {"bad version", [](Request& r) { r.Version = 2; }, {}, &P().agent, "invalid pairing request"},
      {"short nonce", [](Request& r) { r.Nonce.resize(31); }, {}, &P().agent, "invalid pairing request"},
      {"empty pairing id", [](Request& r) { r.PairingID.clear(); }, {}, &P().agent, "invalid pairing request"},
      {"another agent", {}, {}, &P().other_agent, "pairing request targets another agent"},
      {"another namespace", {}, {}, &P().foreign_agent, "pairing namespace mismatch"},
      {"profile differs", {}, [](Response& r) { r.Profile.back() = '8'; }, &P().agent, "invalid pairing response"},
      {"agent nonce 31", {}, [](Response& r) { r.AgentNonce.resize(31); }, &P().agent, "invalid pairing response"},
      {"agent nonce 33", {}, [](Response& r) { r.AgentNonce.resize(33); }, &P().agent, "invalid pairing response"},
      {"request digest", {}, [](Response& r) { r.RequestDigest[31] ^= 1; }, &P().agent, "invalid pairing response"},
      {"response version", {}, [](Response& r) { r.Version = 0; }, &P().agent, "invalid pairing response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MustRequest();
    if (c.edit_request) {
      c.edit_request(req);
      Resign(req);
    }
    // Without an edit, a no-op is used.
    Response resp = MustResponse(req, *c.responder, c.edit_response ? c.edit_response : [](Response&) {});
    auto got = Confirm(std::nullopt, req, resp, P().admin.secrets);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Pairing, BrokenProofsAreWrapped) {
  Request req = MustRequest();
  Response resp = MustResponse(req);

  Request tampered = req;
  // The expected messages show the signature at index 0 checked as Ed25519 and the one at index 1
  // as ML-DSA-65.
  tampered.Proof.Signatures[0].SignatureBytes[0] ^= 1;
  // The response was made for the untampered request digest: make a fresh
  // one so that only the request proof is wrong.
  auto got = Confirm(std::nullopt, tampered, MustResponse(tampered), P().admin.secrets);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify admin request: invalid Ed25519 proof");
  // The wrapped error keeps its cause as well as the prefixed text.
  ASSERT_NE(got.error().Cause(), nullptr);

  Response bad = resp;
  bad.Proof.Signatures[1].SignatureBytes[5] ^= 1;
  got = Confirm(std::nullopt, req, bad, P().admin.secrets);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify agent response: invalid ML-DSA-65 proof");
}

TEST(Pairing, ConfirmWithAnotherAdminsSecretsFailsAtSigning) {
  Request req = MustRequest();
  // Both messages verify because they were signed with the right admin's key; only the final
  // signing with another Admin's secrets fails.
  auto got = Confirm(std::nullopt, req, MustResponse(req), P().other_admin.secrets);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "secret certificate does not match identity bundle");
}

TEST(Pairing, NewRequestNeedsAdminAndAgentOfOneNamespace) {
  // A namespace mismatch and an admin in the agent role are both refused with the same message.
  for (const Bundle* agent : {&P().foreign_agent.bundle, &P().other_admin.bundle}) {
    auto got = NewRequest(std::nullopt, P().admin.bundle, P().admin.secrets, *agent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "pairing requires an admin and agent in the same namespace");
  }
}

TEST(Pairing, CompleteChecksTheChain) {
  Request req = MustRequest();
  Response resp = MustResponse(req);
  auto confirmed = Confirm(std::nullopt, req, resp, P().admin.secrets);
  ASSERT_TRUE(confirmed);
  Confirmation conf = confirmed->confirmation;
  auto receipt = testing::SignReceipt(resp, conf, P().agent.secrets);
  ASSERT_TRUE(receipt);

  // A confirmation for another response (its proof is valid for that one).
  Response other_resp = MustResponse(req, P().agent, [](Response& r) { r.AgentNonce.assign(32, 1); });
  auto other_conf = Confirm(std::nullopt, req, other_resp, P().admin.secrets);
  ASSERT_TRUE(other_conf);
  auto got = Complete(std::nullopt, req, resp, other_conf->confirmation, *receipt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pairing confirmation does not match response");

  Confirmation bad_conf = conf;
  bad_conf.Proof.Signatures[0].SignatureBytes[0] ^= 1;
  got = Complete(std::nullopt, req, resp, bad_conf, *receipt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify admin confirmation: invalid Ed25519 proof");

  // A receipt that holds a confirmation decodes (same keys) but is wrong.
  auto conf_bytes = Encode(conf);
  ASSERT_TRUE(conf_bytes);
  Receipt lookalike;
  // Confirmation and Receipt have the same keys, so the decode succeeds and only the digest
  // comparison refuses it.
  ASSERT_TRUE(Decode(*conf_bytes, lookalike));
  got = Complete(std::nullopt, req, resp, conf, lookalike);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pairing receipt does not match confirmation");

  Receipt bad_receipt = *receipt;
  bad_receipt.Proof.Signatures[1].SignatureBytes[0] ^= 1;
  got = Complete(std::nullopt, req, resp, conf, bad_receipt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "verify agent receipt: invalid ML-DSA-65 proof");

  // Signed by another Agent key: the receipt must come from the responder.
  auto foreign_receipt = testing::SignReceipt(resp, conf, P().other_agent.secrets);
  EXPECT_FALSE(foreign_receipt) << "the helper refuses secrets of another bundle";

  // After the request's window every signature still holds, but the chain
  // is refused.
  got = Complete(WallTime(seconds(req.ExpiresAtUnix)), req, resp, conf, *receipt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pairing request expired or has invalid validity");
}

TEST(Pairing, NormalizePermissions) {
  state::Permission in;
  in.FileRoots = {"/b", "/a", "/b"};
  in.TCPTargets = {};
  in.PrivilegedActions = {"z", "z"};
  state::Permission out = NormalizePermissions(in);
  EXPECT_TRUE(out.Diagnostic);
  // A default Shell stays off, because only Diagnostic is forced.
  EXPECT_FALSE(out.Shell);
  EXPECT_EQ(out.FileRoots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(out.TCPTargets.empty());
  EXPECT_EQ(out.PrivilegedActions, (std::vector<std::string>{"z"}));
}

TEST(Pairing, TranscriptFraming) {
  // Moving a byte from one part to the other changes the hash.
  const Bytes a{1, 2, 3}, b{4}, c{1, 2}, d{3, 4};
  // Both pairs concatenate to 1,2,3,4; only the length prefixes tell them apart.
  EXPECT_NE(Transcript(a, b), Transcript(c, d));
  EXPECT_EQ(Transcript(a, b), Transcript(a, b));
}

}  // namespace
}  // namespace brantel::pairing
