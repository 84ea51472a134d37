// Delegation: an Admin that holds a direct pairing with an Agent lends part
// of that trust to another Admin of its namespace for a bounded time, and
// can later revoke the loan.
//
// Grants and revocations are the state package's delegation records,
// signed as canonical CBOR by the issuer and carried as artifact files. The
// functions read the clock and the random source only and change no state:
// the caller stores what they return.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"

namespace brantel::authorization {

using base::Result;
using base::Status;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kProfile = "brantel-v1-x25519mlkem768-ed25519";
inline constexpr std::string_view kContextDelegation = "brantel/authorization/delegation/v1";
inline constexpr std::string_view kContextRevocation = "brantel/authorization/revocation/v1";
inline constexpr int64_t kMaxDelegationSeconds = 30 * 24 * 3600;
inline constexpr int64_t kStartSkewSeconds = 120;
inline constexpr size_t kMaxReasonLength = 128;

// Signs a grant of `requested` (a subset of the parent pairing's rights,
// never privileged actions) to `delegate`, valid from `start` (the empty
// time: `now`) to `end`. Errors in check order: "delegation requires an
// Admin issuer, Admin delegate, and paired Agent"; "only a directly paired
// Admin may delegate"; "delegation identities must share a namespace";
// "issuer identity: %w", "delegate identity: %w", "Agent identity: %w";
// ValidatePermissions' error; "delegated permissions exceed the issuer's
// direct Agent pairing"; "delegation validity must start now and be no
// longer than 30 days"; random source, encoder and SignProof errors.
Result<state::SignedDelegation> SignDelegation(identity::OptionalTime start, identity::WallTime end,
                                               identity::WallTime now, const identity::Bundle& issuer,
                                               const identity::Secrets& issuer_secrets,
                                               const state::PairingRecord& parent, const identity::Bundle& delegate,
                                               const state::Permission& requested);

// Checks a grant at `now`. Errors in check order: "invalid delegation
// version or identifier"; "delegation identifier is not hexadecimal";
// "delegation identity roles or namespaces are invalid"; "%s identity: %w"
// (issuer, delegate, agent); "delegation profile or parent pairing is
// invalid"; ValidatePermissions' error; "delegation must not carry
// privileged actions"; "delegation validity interval is invalid";
// "delegation is outside its validity interval"; VerifyProof's error.
Status VerifyDelegation(identity::WallTime now, const state::SignedDelegation& signed_grant);

// The delegated pairing record the local Admin stores for a grant made out
// to it. Errors: "delegation does not name this Admin identity";
// VerifyDelegation's; "refusing to replace a direct Agent pairing with a
// delegation".
Result<state::PairingRecord> InstallForDelegate(identity::WallTime now, const state::Data& local,
                                                const state::SignedDelegation& signed_grant);

// Signs the revocation of a grant by its issuer. Errors: "only the grant
// issuer can sign its revocation"; "revocation reason is required and must
// be safe metadata" (1 to 128 bytes of UTF-8 without CR or LF); the grant
// digest's and SignProof's errors.
Result<state::SignedDelegationRevocation> SignRevocation(std::string_view reason, identity::WallTime now,
                                                         const identity::Bundle& issuer,
                                                         const identity::Secrets& issuer_secrets,
                                                         const state::SignedDelegation& signed_grant);

// SHA-256 of the canonical CBOR of the whole signed grant.
Result<identity::Digest32> GrantDigest(const state::SignedDelegation& signed_grant);

// Sorted, duplicate-free lists (an empty list stays absent); switches kept.
state::Permission NormalizePermissions(const state::Permission& permission);

template <class T>
Result<Bytes> Encode(const T& artifact) {
  return codec::Marshal(artifact);
}
template <class T>
Status Decode(std::span<const uint8_t> data, T& out) {
  return codec::Unmarshal(data, out);
}

}  // namespace brantel::authorization
