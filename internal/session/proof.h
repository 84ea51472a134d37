// Dual-identity proofs: after the hello, the Admin and then the Agent prove
// with their full hybrid identity (Ed25519 and ML-DSA-65) that they hold the
// identity the hello names, bound to this TLS session, stream type and
// session identifier.
//
// OpenAuthenticatedClient is the one entry every session opening uses; every
// failure it reports is ErrDualIdentityRequired joined with its cause.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "internal/netio/conn.h"
#include "internal/session/session.h"

namespace brantel::session {

// "required dual-identity session was not accepted": the sentinel every
// failure of OpenAuthenticatedClient wraps, so that callers can recognise a
// refused authentication (Is). Its cause stays matchable too.
const Error& ErrDualIdentityRequired();

inline constexpr uint16_t kDualProofVersion = 1;
inline constexpr std::string_view kAdminProofLabel = "brantel/session/admin-dual-identity/v1";
inline constexpr std::string_view kAgentProofLabel = "brantel/session/agent-dual-identity/v1";
inline constexpr std::string_view kDualProofExporterLabel = "brantel session dual identity proof v1";

// What the exporter context hashes.
struct DualProofContext {
  uint16_t Version = 0;
  std::string Profile;
  std::string StreamType;
  std::array<uint8_t, 16> SessionID{};
  identity::Digest32 AdminBundleDigest{};
  identity::Digest32 AgentBundleDigest{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &DualProofContext::Version),
                      codec::Field(2, "Profile", &DualProofContext::Profile),
                      codec::Field(3, "StreamType", &DualProofContext::StreamType),
                      codec::Field(4, "SessionID", &DualProofContext::SessionID),
                      codec::Field(5, "AdminBundleDigest", &DualProofContext::AdminBundleDigest),
                      codec::Field(6, "AgentBundleDigest", &DualProofContext::AgentBundleDigest)};
  }
};

// The message both sides sign: the context's fields plus the exporter bytes.
struct DualProofBinding : DualProofContext {
  std::array<uint8_t, 32> Exporter{};

  static auto Fields() {
    return std::tuple_cat(DualProofContext::Fields(),
                          std::tuple{codec::Field(7, "Exporter", &DualProofBinding::Exporter)});
  }
};

// One proof frame in each direction, the Admin's first.
struct DualProofFrame {
  uint16_t Version = 0;
  std::string Profile;
  std::string Role;  // "admin" or "agent"
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &DualProofFrame::Version),
                      codec::Field(2, "Profile", &DualProofFrame::Profile),
                      codec::Field(3, "Role", &DualProofFrame::Role),
                      codec::Field(4, "Proof", &DualProofFrame::Proof)};
  }
};

// OpenClient, then ProveClient. `local` and `secrets` are the Admin's
// identity, `peer` the paired Agent's bundle. Every failure is
// "required dual-identity session was not accepted: <cause>" with both the
// sentinel and the cause matchable.
Result<Info> OpenAuthenticatedClient(const base::Context& ctx, netio::Conn& conn, std::string_view stream_type,
                                     const identity::Bundle& local, const identity::Secrets& secrets,
                                     const identity::Bundle& peer);

// The bytes both sides sign. Errors, in check order: "privileged session
// does not meet the dual-identity profile"; "invalid privileged session
// identifier"; "invalid session identity roles"; Digest and encoding errors
// as they are; "derive session dual-identity binding: %w".
Result<Bytes> dualProofMessage(netio::Conn& conn, const Info& info, const identity::Bundle& admin,
                               const identity::Bundle& agent);

// Checks a received proof frame. Errors: "session dual-identity proof
// profile or role mismatch"; "invalid %s session dual-identity proof: %w"
// with the expected role.
Status verifyDualProofFrame(std::string_view expected_role, std::string_view label, std::span<const uint8_t> message,
                            const identity::Bundle& peer, const DualProofFrame& frame);

}  // namespace brantel::session
