/*
 * Exercises delegation from end to end: signing, encoding round trips, verification, installation
 * on the delegate and revocation. One set of identities is made once per process: an issuer, a
 * delegate, an agent and an Admin in another namespace. Parent() gives the issuer's direct
 * pairing, and Sign() fills in defaults so each case changes only what it tests. Refusal tests are
 * tables of named cases that compare exact error texts. Verification cases edit a valid grant and
 * sign it again, so each one reaches the check it targets rather than failing on the proof.
 */
#include "internal/authorization/authorization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/clock.h"
#include "internal/node/node.h"

namespace brantel::authorization {
namespace {

using identity::Bundle;
using identity::Generated;
using identity::WallTime;
using std::chrono::seconds;

// On failure this records a non-fatal test failure and returns a default-constructed Generated.
Generated Make(std::string_view subject, std::string_view role, std::string_view ns = "example-ns") {
  auto g = identity::Generate(subject, role, ns, std::chrono::nanoseconds(0), std::nullopt);
  if (!g) ADD_FAILURE() << g.error().Text();
  return g ? std::move(*g) : Generated{};
}

// `foreign` is an Admin in "other-ns", used to reach the namespace check.
struct Parties {
  Generated issuer = Make("alice", "admin");
  Generated delegate = Make("bob", "admin");
  Generated agent = Make("agent-1", "agent");
  Generated foreign = Make("carol", "admin", "other-ns");
};
// Built on first use and never deleted, so key generation runs once per process and the object is
// not destroyed at exit.
const Parties& P() {
  static const Parties* p = new Parties();
  return *p;
}

// The issuer's direct pairing with the agent.
state::PairingRecord Parent() {
  // Holds a privileged action that SignDelegation must still refuse to lend. The status is
  // "paired" and the ID has no delegated prefix, so it passes the parent checks.
  state::PairingRecord r;
  r.Peer = P().agent.bundle;
  auto d = r.Peer.Digest();
  r.PeerBundleDigest.assign(d->begin(), d->end());
  r.Status = "paired";
  r.Permissions.Diagnostic = true;
  r.Permissions.Shell = true;
  r.Permissions.FileRoots = {"/srv/app"};
  r.Permissions.TCPTargets = {"127.0.0.1:22", "127.0.0.1:8080"};
  r.Permissions.PrivilegedActions = {"restart-agent"};
  r.MinimumProfile = std::string(kProfile);
  r.PairingID = "0123456789abcdef0123456789abcdef";
  r.UpdatedAtUnix = 1;
  return r;
}

// Whole seconds, so that exact boundaries hold after the grant keeps
// whole seconds.
WallTime Now() { return std::chrono::floor<seconds>(base::SystemWallClock().Now()); }

// Default window: from now to 24 hours later, signed by the issuer for the delegate over Parent().
Result<state::SignedDelegation> Sign(const state::Permission& p, std::optional<WallTime> start = std::nullopt,
                                     std::optional<WallTime> end = std::nullopt,
                                     const state::PairingRecord& parent = Parent(),
                                     const Bundle& delegate = P().delegate.bundle,
                                     std::optional<WallTime> at = std::nullopt) {
  // Boundary cases pass the time they computed their window from, so a
  // second that ticks over between the two readings cannot move the edge.
  WallTime now = at ? *at : Now();
  return SignDelegation(start, end ? *end : now + std::chrono::hours(24), now, P().issuer.bundle,
                        P().issuer.secrets, parent, delegate, p);
}

state::Permission Diag() {
  state::Permission p;
  p.Diagnostic = true;
  return p;
}

state::Data LocalOf(const Generated& g) {
  state::Data d;
  d.SchemaVersion = 2;
  d.Local = g.bundle;
  return d;
}

// The repeated "/srv/app/logs" and the unsorted order come back as {"/srv/app", "/srv/app/logs"},
// and the default window is 86 400 s.
TEST(Delegation, SignVerifyAndInstall) {
  state::Permission want;
  want.Diagnostic = true;
  want.FileRoots = {"/srv/app/logs", "/srv/app", "/srv/app/logs"};
  want.TCPTargets = {"127.0.0.1:8080"};
  auto g = Sign(want);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Grant.GrantID.size(), 32u);
  EXPECT_EQ(g->Grant.ParentPairingID, Parent().PairingID);
  EXPECT_EQ(g->Grant.Permissions.FileRoots, (std::vector<std::string>{"/srv/app", "/srv/app/logs"}));
  EXPECT_EQ(g->Grant.NotAfterUnix - g->Grant.NotBeforeUnix, 24 * 3600);
  ASSERT_TRUE(VerifyDelegation(Now(), *g));

  // Round trip through the artifact encoding.
  auto bytes = Encode(*g);
  ASSERT_TRUE(bytes);
  state::SignedDelegation back;
  ASSERT_TRUE(Decode(*bytes, back));
  // Decoding the encoded grant must give a grant equal to the original.
  EXPECT_EQ(back, *g);

  auto rec = InstallForDelegate(Now(), LocalOf(P().delegate), back);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Status, "paired");
  EXPECT_EQ(rec->PairingID, "delegation:" + g->Grant.GrantID);
  EXPECT_EQ(rec->AuthorizationKind, "delegation");
  EXPECT_EQ(rec->AuthorizationID, g->Grant.GrantID);
  EXPECT_EQ(rec->IssuerSubject, "alice");
  EXPECT_EQ(rec->IssuerInstance, P().issuer.bundle.DeviceInstanceID);
  EXPECT_EQ(rec->UpdatedAtUnix, g->Grant.IssuedAtUnix);
  EXPECT_EQ(rec->NotAfterUnix, g->Grant.NotAfterUnix);
  EXPECT_EQ(rec->Permissions, g->Grant.Permissions);
  EXPECT_EQ(rec->Peer, P().agent.bundle);

  // A second installation over the delegated record goes on.
  state::Data local = LocalOf(P().delegate);
  local.Pairings[node::PeerKey("agent", "agent-1", P().agent.bundle.DeviceInstanceID)] = *rec;
  EXPECT_TRUE(InstallForDelegate(Now(), local, back));
}

// The boundary cases all pass the same `now` as the signing time. Start at +120 s is accepted and
// +121 s refused, exactly 30 days is accepted and one second more refused, and end equal to start
// is refused.
TEST(Delegation, SignRefusals) {
  state::PairingRecord revoked = Parent();
  revoked.Status = "revoked";
  state::PairingRecord delegated = Parent();
  delegated.PairingID = "delegation:" + delegated.PairingID;
  state::Permission priv = Diag();
  priv.PrivilegedActions = {"restart-agent"};
  state::Permission outside = Diag();
  outside.FileRoots = {"/srv/application"};
  state::Permission other_target = Diag();
  other_target.TCPTargets = {"127.0.0.1:23"};
  state::PairingRecord no_shell = Parent();
  no_shell.Permissions.Shell = false;
  state::Permission shell = Diag();
  shell.Shell = true;

  const WallTime now = Now();
  const std::string exceed = "delegated permissions exceed the issuer's direct Agent pairing";
  const std::string validity = "delegation validity must start now and be no longer than 30 days";
  struct Case {
    const char* name;
    std::function<Result<state::SignedDelegation>()> run;
    std::string want;  // empty: success
  };
  // "root beside parent" shares the characters "/srv/app" but not a '/' boundary. "delegate is
  // agent" reaches the role check, which comes before the namespace check.
  const Case cases[] = {
      {"privileged action", [&] { return Sign(priv); }, exceed},
      {"root beside parent", [&] { return Sign(outside); }, exceed},
      {"other target", [&] { return Sign(other_target); }, exceed},
      {"shell not held", [&] { return Sign(shell, {}, {}, no_shell); }, exceed},
      {"revoked parent", [&] { return Sign(Diag(), {}, {}, revoked); }, "only a directly paired Admin may delegate"},
      {"delegated parent", [&] { return Sign(Diag(), {}, {}, delegated); },
       "only a directly paired Admin may delegate"},
      {"delegate is agent", [&] { return Sign(Diag(), {}, {}, Parent(), P().agent.bundle); },
       "delegation requires an Admin issuer, Admin delegate, and paired Agent"},
      {"foreign delegate", [&] { return Sign(Diag(), {}, {}, Parent(), P().foreign.bundle); },
       "delegation identities must share a namespace"},
      {"exactly 30 days", [&] { return Sign(Diag(), now, now + seconds(kMaxDelegationSeconds), Parent(), P().delegate.bundle, now); }, ""},
      {"30 days and 1 s", [&] { return Sign(Diag(), now, now + seconds(kMaxDelegationSeconds + 1), Parent(), P().delegate.bundle, now); }, validity},
      {"start 120 s ahead", [&] { return Sign(Diag(), now + seconds(120), now + seconds(3600), Parent(), P().delegate.bundle, now); }, ""},
      {"start 121 s ahead", [&] { return Sign(Diag(), now + seconds(121), now + seconds(3600), Parent(), P().delegate.bundle, now); }, validity},
      {"end before start", [&] { return Sign(Diag(), now, now, Parent(), P().delegate.bundle, now); }, validity},
  };
  // SCOPED_TRACE labels each failure with the case name. ASSERT_FALSE ends the whole test at the
  // first case that succeeds when it should have failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Re-signs a grant after its fields were changed.
state::SignedDelegation Resigned(state::SignedDelegation g) {
  // The edited grant is signed with the issuer's real key, so the proof stays valid and only the
  // edited field can cause a refusal.
  auto bytes = codec::Marshal(g.Grant);
  auto proof = identity::SignProof(P().issuer.bundle, P().issuer.secrets, kContextDelegation, *bytes);
  EXPECT_TRUE(proof);
  if (proof) g.Proof = *proof;
  return g;
}

TEST(Delegation, VerifyRefusals) {
  auto base_grant = Sign(Diag());
  ASSERT_TRUE(base_grant);
  const WallTime now = Now();
  // `t` is `now` in whole seconds, the unit the grant stores, so edits can land exactly on the
  // window's edges.
  const int64_t t = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  struct Case {
    const char* name;
    std::function<void(state::DelegationGrant&)> edit;
    WallTime at;
    std::string want;
  };
  // An uppercase ID passes isHex. "same second" fails because NotBefore is not before NotAfter.
  // "at not-after" gives the window [t-10, t), which has already closed at t. "at not-before"
  // succeeds because the window includes its start.
  const Case cases[] = {
      {"uppercase id", [](auto& g) { for (auto& c : g.GrantID) c = std::toupper(c); }, now, ""},
      {"31 characters", [](auto& g) { g.GrantID.pop_back(); }, now, "invalid delegation version or identifier"},
      {"not hex", [](auto& g) { g.GrantID[0] = 'g'; }, now, "delegation identifier is not hexadecimal"},
      {"version", [](auto& g) { g.Version = 2; }, now, "invalid delegation version or identifier"},
      {"agent role", [](auto& g) { g.Agent = P().delegate.bundle; }, now,
       "delegation identity roles or namespaces are invalid"},
      {"delegated parent", [](auto& g) { g.ParentPairingID = "delegation:x"; }, now,
       "delegation profile or parent pairing is invalid"},
      {"privileged action", [](auto& g) { g.Permissions.PrivilegedActions = {"restart-agent"}; }, now,
       "delegation must not carry privileged actions"},
      {"same second", [t](auto& g) { g.NotBeforeUnix = t; g.NotAfterUnix = t; }, now,
       "delegation validity interval is invalid"},
      {"at not-after", [t](auto& g) { g.NotAfterUnix = t; g.NotBeforeUnix = t - 10; }, now,
       "delegation is outside its validity interval"},
      {"at not-before", [t](auto& g) { g.NotBeforeUnix = t; }, now, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::SignedDelegation g = *base_grant;
    c.edit(g.Grant);
    g = Resigned(g);
    auto got = VerifyDelegation(c.at, g);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }

  // The grant is changed without being signed again, so every field check passes and the proof
  // check fails.
  state::SignedDelegation tampered = *base_grant;
  tampered.Grant.Permissions.Shell = true;
  auto got = VerifyDelegation(now, tampered);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid Ed25519 proof");
}

TEST(Delegation, InstallRefusals) {
  auto g = Sign(Diag());
  ASSERT_TRUE(g);
  // Not the delegate: refused before any signature is checked.
  state::SignedDelegation broken = *g;
  broken.Proof.Signatures.clear();
  auto got = InstallForDelegate(Now(), LocalOf(P().issuer), broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "delegation does not name this Admin identity");

  // A grant to oneself on the issuer's node meets the direct pairing.
  auto self = Sign(Diag(), {}, {}, Parent(), P().issuer.bundle);
  ASSERT_TRUE(self);
  state::Data local = LocalOf(P().issuer);
  local.Pairings[node::PeerKey("agent", "agent-1", P().agent.bundle.DeviceInstanceID)] = Parent();
  got = InstallForDelegate(Now(), local, *self);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "refusing to replace a direct Agent pairing with a delegation");
}

TEST(Delegation, Revocation) {
  auto g = Sign(Diag());
  ASSERT_TRUE(g);
  // The revocation must carry the grant's digest and ID, and its proof must verify under the
  // revocation context.
  auto rev = SignRevocation("operator-revoked", Now(), P().issuer.bundle, P().issuer.secrets, *g);
  ASSERT_TRUE(rev) << rev.error().Text();
  auto digest = GrantDigest(*g);
  ASSERT_TRUE(digest);
  EXPECT_EQ(rev->Revocation.GrantDigest, Bytes(digest->begin(), digest->end()));
  EXPECT_EQ(rev->Revocation.GrantID, g->Grant.GrantID);
  auto bytes = codec::Marshal(rev->Revocation);
  EXPECT_TRUE(identity::VerifyProof(P().issuer.bundle, kContextRevocation, *bytes, rev->Proof));

  const std::string unsafe = "revocation reason is required and must be safe metadata";
  // In order: empty, 129 bytes, LF, CR, and a byte that is not valid UTF-8; each must give the
  // same error text.
  for (std::string reason : {std::string(), std::string(129, 'r'), std::string("a\nb"), std::string("a\rb"),
                             std::string("bad\xff")}) {
    auto bad = SignRevocation(reason, Now(), P().issuer.bundle, P().issuer.secrets, *g);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), unsafe);
  }
  // 128 bytes is the largest accepted length.
  EXPECT_TRUE(SignRevocation(std::string(128, 'r'), Now(), P().issuer.bundle, P().issuer.secrets, *g));

  // The delegate is not the issuer, so it cannot revoke the grant.
  auto other = SignRevocation("x", Now(), P().delegate.bundle, P().delegate.secrets, *g);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "only the grant issuer can sign its revocation");
}

}  // namespace
}  // namespace brantel::authorization
