/*
 * Implements the four delegation steps over the state package's records, keeping no state of its
 * own. SignDelegation checks roles, the parent pairing, namespaces and identity validity. It then
 * normalizes the requested rights and checks them against the parent, bounds the time window, and
 * signs the encoded grant under kContextDelegation. VerifyDelegation checks the grant on its own,
 * without the parent pairing, and checks the proof over a fresh encoding of the grant.
 * InstallForDelegate runs VerifyDelegation and turns the grant into a pairing record.
 * SignRevocation ties a revocation to the digest of one exact signed grant.
 */
#include "internal/authorization/authorization.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/utf8.h"
#include "internal/node/node.h"

namespace brantel::authorization {
namespace {

using base::Fail;
using identity::Bundle;
using identity::WallTime;

// Floor rather than truncation, so a time half a second before the epoch gives -1 and not 0; every
// stored Unix field goes through here.
int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sort, then std::unique drops adjacent repeats, so {"b","a","b"} becomes {"a","b"}.
std::vector<std::string> sortedUnique(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::string> randomID() { return identity::RandomID(16); }

// Equal digests mean the same bundle. If either digest fails to compute, the answer is false,
// which makes the callers refuse. CRYPTO_memcmp takes the same time wherever the bytes differ.
bool sameBundle(const Bundle& a, const Bundle& b) {
  auto da = a.Digest();
  auto db = b.Digest();
  return da && db && CRYPTO_memcmp(da->data(), db->data(), da->size()) == 0;
}

// The parent must be a whole path prefix that ends at a '/'. "/srv/app/logs" is inside "/srv/app"
// and so is "/srv/app" itself, but "/srv/application" is not.
bool rootInside(const std::string& root, const std::string& parent) {
  return root == parent || (root.size() > parent.size() && root.compare(0, parent.size(), parent) == 0 &&
                            root[parent.size()] == '/');
}

// Any privileged action refuses the request even when the parent holds that action. Each switch
// passes only if the parent has it too, each file root must sit under some parent root, and TCP
// targets must match a parent target exactly.
bool permissionSubset(const state::Permission& requested, const state::Permission& parent) {
  if (!requested.PrivilegedActions.empty()) return false;
  if (requested.Diagnostic && !parent.Diagnostic) return false;
  if (requested.Shell && !parent.Shell) return false;
  for (const auto& root : requested.FileRoots)
    if (std::none_of(parent.FileRoots.begin(), parent.FileRoots.end(),
                     [&](const std::string& p) { return rootInside(root, p); }))
      return false;
  for (const auto& target : requested.TCPTargets)
    if (std::find(parent.TCPTargets.begin(), parent.TCPTargets.end(), target) == parent.TCPTargets.end())
      return false;
  return true;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Accepts both letter cases, and an empty string passes; VerifyDelegation checks the length before
// this.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// The lists come out in one order, so the subset check and the signed bytes see one form of a
// permission set whatever order or repeats the caller gave.
state::Permission NormalizePermissions(const state::Permission& p) {
  state::Permission out;
  out.Diagnostic = p.Diagnostic;
  out.Shell = p.Shell;
  out.FileRoots = sortedUnique(p.FileRoots);
  out.TCPTargets = sortedUnique(p.TCPTargets);
  out.PrivilegedActions = sortedUnique(p.PrivilegedActions);
  return out;
}

// Hashes the whole signed grant, proof included, so a revocation names one signed copy and not
// just a grant ID.
Result<identity::Digest32> GrantDigest(const state::SignedDelegation& signed_grant) {
  auto enc = codec::Marshal(signed_grant);
  if (!enc) return Fail(enc.error());
  return base::Sha256(*enc);
}

Result<state::SignedDelegation> SignDelegation(identity::OptionalTime start_in, WallTime end, WallTime now,
                                               const Bundle& issuer, const identity::Secrets& issuer_secrets,
                                               const state::PairingRecord& parent, const Bundle& delegate,
                                               const state::Permission& requested) {
  // The Agent is taken from the parent pairing and not from a caller argument, so the grant can
  // only name the peer that the issuer is actually paired with.
  const Bundle& agent = parent.Peer;
  if (issuer.Role != identity::kRoleAdmin || agent.Role != identity::kRoleAgent ||
      delegate.Role != identity::kRoleAdmin)
    return Fail("delegation requires an Admin issuer, Admin delegate, and paired Agent");
  // A record whose PairingID has the delegated prefix came from InstallForDelegate, so a delegate
  // cannot lend on what it was lent.
  if (parent.Status != state::kStatusPaired || startsWith(parent.PairingID, state::kDelegatedPairingPrefix))
    return Fail("only a directly paired Admin may delegate");
  if (issuer.Namespace != agent.Namespace || delegate.Namespace != issuer.Namespace)
    return Fail("delegation identities must share a namespace");
  if (auto st = issuer.Validate(now); !st) return Fail(base::Wrap("issuer identity", st.error()));
  if (auto st = delegate.Validate(now); !st) return Fail(base::Wrap("delegate identity", st.error()));
  if (auto st = agent.Validate(now); !st) return Fail(base::Wrap("Agent identity", st.error()));
  // Normalizing first means validation, the subset check and the stored grant all work on the same
  // sorted, deduplicated lists.
  state::Permission permissions = NormalizePermissions(requested);
  if (auto st = state::ValidatePermissions(permissions); !st) return Fail(st.error());
  if (!permissionSubset(permissions, parent.Permissions))
    return Fail("delegated permissions exceed the issuer's direct Agent pairing");
  // Start may lie up to 120 s either side of now, and end must be strictly later and at most 30
  // days on. With now = 1000, a start of 1121 is refused, and end - start = 2 592 000 s is still
  // accepted.
  const WallTime start = start_in ? *start_in : now;
  const auto skew = std::chrono::seconds(kStartSkewSeconds);
  if (start < now - skew || start > now + skew || !(end > start) ||
      end - start > std::chrono::seconds(kMaxDelegationSeconds))
    return Fail("delegation validity must start now and be no longer than 30 days");
  // VerifyDelegation later demands exactly 32 hexadecimal characters for this ID.
  auto id = randomID();
  if (!id) return Fail(id.error());

  state::SignedDelegation out;
  state::DelegationGrant& g = out.Grant;
  g.Version = 1;
  g.GrantID = std::move(*id);
  g.Issuer = issuer;
  g.Delegate = delegate;
  g.Agent = agent;
  g.Permissions = std::move(permissions);
  g.MinimumProfile = kProfile;
  g.ParentPairingID = parent.PairingID;
  // Times are stored in whole seconds, so a sub-second start is rounded down before signing.
  g.IssuedAtUnix = UnixSeconds(now);
  g.NotBeforeUnix = UnixSeconds(start);
  g.NotAfterUnix = UnixSeconds(end);
  // Only the grant is encoded and signed; VerifyDelegation rebuilds these same bytes from the
  // received grant.
  auto bytes = codec::Marshal(g);
  if (!bytes) return Fail(bytes.error());
  auto proof = identity::SignProof(issuer, issuer_secrets, kContextDelegation, *bytes);
  if (!proof) return Fail(proof.error());
  out.Proof = std::move(*proof);
  return out;
}

// Looks only at the grant and its proof, plus `now`. It checks no parent pairing and no revocation
// list, so those checks are left to the caller.
Status VerifyDelegation(WallTime now, const state::SignedDelegation& signed_grant) {
  const state::DelegationGrant& g = signed_grant.Grant;
  // The length is checked before the characters, so a 31-character ID reports the identifier error
  // and never reaches isHex.
  if (g.Version != 1 || g.GrantID.size() != 32) return Fail("invalid delegation version or identifier");
  if (!isHex(g.GrantID)) return Fail("delegation identifier is not hexadecimal");
  if (g.Issuer.Role != identity::kRoleAdmin || g.Delegate.Role != identity::kRoleAdmin ||
      g.Agent.Role != identity::kRoleAgent || g.Issuer.Namespace != g.Delegate.Namespace ||
      g.Issuer.Namespace != g.Agent.Namespace)
    return Fail("delegation identity roles or namespaces are invalid");
  const std::pair<const char*, const Bundle*> parties[] = {
      {"issuer", &g.Issuer}, {"delegate", &g.Delegate}, {"agent", &g.Agent}};
  for (const auto& [name, bundle] : parties)
    if (auto st = bundle->Validate(now); !st) return Fail(base::Wrap(std::string(name) + " identity", st.error()));
  if (g.MinimumProfile != kProfile || g.ParentPairingID.empty() ||
      startsWith(g.ParentPairingID, state::kDelegatedPairingPrefix))
    return Fail("delegation profile or parent pairing is invalid");
  if (auto st = state::ValidatePermissions(g.Permissions); !st) return st;
  // The issuer never holds the right to lend privileged actions: a grant
  // that carries one was not made by a conforming issuer.
  if (!g.Permissions.PrivilegedActions.empty()) return Fail("delegation must not carry privileged actions");
  // Only NotBefore's lower bound is tied to issuance. With IssuedAtUnix = 1000, a NotBefore of 880
  // passes and 879 fails. The window must also be non-empty and no longer than 30 days.
  if (g.IssuedAtUnix <= 0 || g.NotBeforeUnix < g.IssuedAtUnix - kStartSkewSeconds ||
      g.NotBeforeUnix >= g.NotAfterUnix || g.NotAfterUnix - g.NotBeforeUnix > kMaxDelegationSeconds)
    return Fail("delegation validity interval is invalid");
  const int64_t t = UnixSeconds(now);
  // The window is half-open: valid at NotBeforeUnix and already expired at NotAfterUnix.
  if (t < g.NotBeforeUnix || t >= g.NotAfterUnix) return Fail("delegation is outside its validity interval");
  // The bytes are re-encoded from the received fields, so any edited field makes the proof fail
  // unless the grant is signed again.
  auto bytes = codec::Marshal(g);
  if (!bytes) return Fail(bytes.error());
  return identity::VerifyProof(g.Issuer, kContextDelegation, *bytes, signed_grant.Proof);
}

Result<state::PairingRecord> InstallForDelegate(WallTime now, const state::Data& local,
                                                const state::SignedDelegation& signed_grant) {
  const state::DelegationGrant& g = signed_grant.Grant;
  // The identity match comes before VerifyDelegation, so a grant for another Admin is refused
  // without any signature work.
  if (local.Local.Role != identity::kRoleAdmin || !sameBundle(g.Delegate, local.Local))
    return Fail("delegation does not name this Admin identity");
  if (auto st = VerifyDelegation(now, signed_grant); !st) return Fail(st.error());
  // The existing record is looked up under the Agent's peer key. When there is none, or the one
  // there is itself a delegation, it may be replaced; a direct pairing may not.
  auto it = local.Pairings.find(node::PeerKey(g.Agent.Role, g.Agent.SubjectID, g.Agent.DeviceInstanceID));
  if (it != local.Pairings.end() && it->second.AuthorizationKind != state::kAuthorizationDelegation)
    return Fail("refusing to replace a direct Agent pairing with a delegation");
  auto digest = g.Agent.Digest();
  if (!digest) return Fail(digest.error());

  state::PairingRecord r;
  r.Peer = g.Agent;
  r.PeerBundleDigest.assign(digest->begin(), digest->end());
  r.Status = state::kStatusPaired;
  r.Permissions = g.Permissions;
  r.MinimumProfile = g.MinimumProfile;
  // This prefix is what SignDelegation and VerifyDelegation reject as a parent pairing, which
  // keeps delegated records from being lent on.
  r.PairingID = std::string(state::kDelegatedPairingPrefix) + g.GrantID;
  // The issuance time is used rather than `now`, so installing the same grant twice yields the
  // same record.
  r.UpdatedAtUnix = g.IssuedAtUnix;
  r.AuthorizationKind = state::kAuthorizationDelegation;
  r.AuthorizationID = g.GrantID;
  r.IssuerSubject = g.Issuer.SubjectID;
  r.IssuerInstance = g.Issuer.DeviceInstanceID;
  r.NotBeforeUnix = g.NotBeforeUnix;
  r.NotAfterUnix = g.NotAfterUnix;
  return r;
}

Result<state::SignedDelegationRevocation> SignRevocation(std::string_view reason, WallTime now, const Bundle& issuer,
                                                         const identity::Secrets& issuer_secrets,
                                                         const state::SignedDelegation& signed_grant) {
  // The issuer is compared by bundle digest, so the grant's named issuer must sign its revocation.
  if (!sameBundle(signed_grant.Grant.Issuer, issuer)) return Fail("only the grant issuer can sign its revocation");
  // A reason is refused when it is empty, longer than 128 bytes, holds CR or LF, or is not valid
  // UTF-8.
  if (reason.empty() || reason.size() > kMaxReasonLength || reason.find_first_of("\r\n") != std::string_view::npos ||
      !base::ValidUTF8(reason))
    return Fail("revocation reason is required and must be safe metadata");
  // The revocation carries both the grant ID and the digest of the whole signed grant.
  auto digest = GrantDigest(signed_grant);
  if (!digest) return Fail(digest.error());
  state::SignedDelegationRevocation out;
  state::DelegationRevocation& r = out.Revocation;
  r.Version = 1;
  r.GrantID = signed_grant.Grant.GrantID;
  r.GrantDigest.assign(digest->begin(), digest->end());
  r.RevokedAtUnix = UnixSeconds(now);
  r.Reason = reason;
  auto bytes = codec::Marshal(r);
  if (!bytes) return Fail(bytes.error());
  auto proof = identity::SignProof(issuer, issuer_secrets, kContextRevocation, *bytes);
  if (!proof) return Fail(proof.error());
  out.Proof = std::move(*proof);
  return out;
}

}  // namespace brantel::authorization
