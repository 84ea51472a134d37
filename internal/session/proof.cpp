/*
 * Runs the dual-identity step that follows the hello. OpenAuthenticatedClient calls OpenClient and
 * then ProveClient, which builds the signed message, sends the Admin's proof frame and verifies
 * the Agent's reply; any failure is wrapped behind the ErrDualIdentityRequired sentinel. The
 * message is the canonical encoding of the session's profile, stream type, 16-byte identifier and
 * both bundle digests, followed by 32 bytes exported from the TLS session under a fixed label,
 * with the SHA-256 of that encoding as the exporter context. This ties a proof to one TLS session
 * and one stream type. verifyDualProofFrame checks the frame header before any signature.
 */
#include "internal/session/proof.h"

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/stagetrace.h"
#include "internal/netio/deadline_scope.h"
#include "internal/protocol/protocol.h"
#include "internal/session/internal.h"

namespace brantel::session {

// A function-local static, so every call returns the same object.
const Error& ErrDualIdentityRequired() {
  static const Error e("required dual-identity session was not accepted");
  return e;
}

namespace {

// "%w: %w": the sentinel first, both kept for identity tests.
Error Refused(const Error& cause) {
  // The text reads "sentinel: cause", and Join keeps both errors so that Is can match either one;
  // the tests check this with ErrEOF.
  return Error::WithCause(ErrDualIdentityRequired().Text() + ": " + cause.Text(),
                          base::Join({ErrDualIdentityRequired(), cause}));
}

}  // namespace

Result<Bytes> dualProofMessage(netio::Conn& conn, const Info& info, const identity::Bundle& admin,
                               const identity::Bundle& agent) {
  // Checked first, so a bad profile is reported even when the identifier is also bad.
  if (!RequiresDualIdentityProof(info.StreamType) || info.Profile != kSessionProfile || info.Curve != kCurveName)
    return base::Fail("privileged session does not meet the dual-identity profile");
  auto id = base::HexDecode(info.SessionID);
  // A decode failure and a wrong length give the same message; exactly 32 hex characters are
  // needed to fill 16 bytes.
  if (!id || id->size() != 16) return base::Fail("invalid privileged session identifier");
  if (admin.Role != identity::kRoleAdmin || agent.Role != identity::kRoleAgent)
    return base::Fail("invalid session identity roles");
  // Digest errors pass through unwrapped.
  auto admin_digest = admin.Digest();
  if (!admin_digest) return base::Fail(admin_digest.error());
  auto agent_digest = agent.Digest();
  if (!agent_digest) return base::Fail(agent_digest.error());

  DualProofContext context;
  context.Version = kDualProofVersion;
  context.Profile = info.Profile;
  context.StreamType = info.StreamType;
  std::copy(id->begin(), id->end(), context.SessionID.begin());
  context.AdminBundleDigest = *admin_digest;
  context.AgentBundleDigest = *agent_digest;
  auto encoded = codec::Marshal(context);
  if (!encoded) return base::Fail(encoded.error());
  // The exporter's context argument is the 32-byte hash of the encoded context, not the encoding
  // itself.
  const auto hash = base::Sha256(*encoded);

  // Every exporter failure flows out of this lambda, so the call site can wrap all of them with
  // one prefix.
  auto derive = [&]() -> Result<Bytes> {
    auto state = connectionStateOf(conn);
    if (!state) return base::Fail(state.error());
    if (!state->export_keying_material) return base::Fail("TLS session has no keying material exporter");
    auto exported = state->export_keying_material(kDualProofExporterLabel, hash, 32);
    if (!exported) return base::Fail(exported.error());
    // The copy below writes into a fixed 32-byte field, so only a result of exactly 32 bytes may
    // reach it.
    if (exported->size() != 32) return base::Fail("keying material exporter returned a wrong length");
    return *exported;
  };
  auto exported = derive();
  if (!exported) return base::Fail(base::Wrap("derive session dual-identity binding", exported.error()));

  DualProofBinding binding;
  // Copies the context fields into the binding's base part, so the signed message repeats them
  // ahead of the exporter bytes.
  static_cast<DualProofContext&>(binding) = context;
  std::copy(exported->begin(), exported->end(), binding.Exporter.begin());
  return codec::Marshal(binding);
}

Status verifyDualProofFrame(std::string_view expected_role, std::string_view label, std::span<const uint8_t> message,
                            const identity::Bundle& peer, const DualProofFrame& frame) {
  // The header is checked before the signature, so a wrong version, profile or role fails without
  // the proof being verified.
  if (frame.Version != kDualProofVersion || frame.Profile != kSessionProfile || frame.Role != expected_role)
    return base::Fail("session dual-identity proof profile or role mismatch");
  if (auto st = identity::VerifyProof(peer, label, message, frame.Proof); !st)
    return base::Fail(base::Wrap("invalid " + std::string(expected_role) + " session dual-identity proof", st.error()));
  return base::Ok();
}

namespace {

// The Admin's proof out, the Agent's proof in, under a fresh 15 s window (or
// the context's earlier deadline); every way out clears the deadline.
// Errors: those of dualProofMessage and verifyDualProofFrame;
// "sign Admin session identity proof: %w"; frame and deadline errors as they
// are (the context's error when it ended).
Status ProveClient(const base::Context& ctx, netio::Conn& conn, const Info& info, const identity::Bundle& local,
                   const identity::Secrets& secrets, const identity::Bundle& peer) {
  netio::DeadlineScope step(ctx, conn, kStepTimeout);
  // If the deadline could not be applied, that status is returned before anything is signed or
  // sent.
  if (!step.Applied()) return step.Applied();

  // Signing is timed on its own; the span ends before the exchange starts.
  base::StageSpan sign_span("proof-sign");
  auto message = dualProofMessage(conn, info, local, peer);
  if (!message) return base::Fail(message.error());
  auto proof = identity::SignProof(local, secrets, kAdminProofLabel, *message);
  if (!proof) return base::Fail(base::Wrap("sign Admin session identity proof", proof.error()));
  sign_span.End();

  DualProofFrame mine{kDualProofVersion, std::string(kSessionProfile), std::string(identity::kRoleAdmin),
                      std::move(*proof)};
  DualProofFrame theirs;
  {
    base::StageSpan exchange("proof-exchange");
    // The Admin's frame is written before the Agent's is read; step.Report converts an I/O failure
    // as described above.
    if (auto st = protocol::Write(conn, mine); !st) return base::Fail(step.Report(st.error()));
    if (auto st = protocol::Read(conn, theirs); !st) return base::Fail(step.Report(st.error()));
  }
  base::StageSpan verify("proof-verify");
  // The Agent's proof is checked against the same message the Admin signed, under the Agent's
  // label and role.
  return verifyDualProofFrame(identity::kRoleAgent, kAgentProofLabel, *message, peer, theirs);
}

}  // namespace

Result<Info> OpenAuthenticatedClient(const base::Context& ctx, netio::Conn& conn, std::string_view stream_type,
                                     const identity::Bundle& local, const identity::Secrets& secrets,
                                     const identity::Bundle& peer) {
  // This span covers only OpenClient and is ended explicitly, so the proof step is not counted in
  // it.
  base::StageSpan hello("session-hello");
  auto info = OpenClient(ctx, conn, stream_type, local, peer);
  // Both failure paths go through Refused, so callers see the sentinel whichever step failed.
  if (!info) return base::Fail(Refused(info.error()));
  hello.End();
  if (auto st = ProveClient(ctx, conn, *info, local, secrets, peer); !st) return base::Fail(Refused(st.error()));
  return info;
}

}  // namespace brantel::session
