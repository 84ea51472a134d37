/*
 * Opens the client side of a session: runs the TLS handshake, sends a hello naming both identities
 * with a fresh nonce, reads the Agent's acknowledgement, and derives the session identifier from
 * the TLS keying material exporter. deriveInfo hashes the hello as sent, the acknowledgement as
 * received and any scope of the connection, then passes that hash as exporter context, so both
 * ends reach the same Info. Each network step runs under its own deadline scope bound to the
 * context.
 */
#include "internal/session/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/protocol/protocol.h"
#include "internal/netio/deadline_scope.h"
#include "internal/session/internal.h"

namespace brantel::session {

namespace {

// The explicit length keeps the trailing NUL, which converting the plain literal would drop: 18
// characters plus the NUL make 19.
constexpr std::string_view kSessionHashPrefix{"Brantel session v1\0", 19};
// The explicit length of 27 keeps both the leading and the trailing NUL; this prefix is hashed
// only when the connection has a scope.
constexpr std::string_view kScopePrefix{"\0brantel logical stream v1\0", 27};
constexpr std::string_view kSessionIDLabel = "brantel session id v1";

Error UnsupportedStreamType() { return Error("unsupported stream type"); }

}  // namespace

bool RequiresDualIdentityProof(std::string_view stream_type) {
  return std::find(kStreamTypes.begin(), kStreamTypes.end(), stream_type) != kStreamTypes.end();
}

Result<netio::ConnectionState> connectionStateOf(netio::Conn& conn) {
  auto* source = netio::FacetOf<netio::ConnectionStateSource>(conn);
  if (!source) return base::Fail("connection carries no TLS session");
  return source->ConnectionState();
}

namespace {

// The handshake bound to the context, in a deadline scope of 15 s (or the
// context's deadline when earlier). A failure to set the deadline is
// returned as it is. Error: "secure channel handshake: %w".
Status handshake(const base::Context& ctx, netio::Conn& conn) {
  netio::DeadlineScope step(ctx, conn, kStepTimeout);
  if (!step.Applied()) return step.Applied();
  auto* runner = netio::FacetOf<netio::HandshakeRunner>(conn);
  if (!runner) return base::Fail(base::Wrap("secure channel handshake", Error("connection carries no TLS session")));
  if (auto st = runner->HandshakeContext(ctx); !st)
    return base::Fail(base::Wrap("secure channel handshake", base::ContextErrorOr(ctx, st.error())));
  return base::Ok();
}

}  // namespace

Result<Hello> expectedHello(std::string_view stream_type, const identity::Bundle& local, const identity::Bundle& peer) {
  // The stream type is checked before either digest, so an unknown type fails with that error
  // alone.
  if (!RequiresDualIdentityProof(stream_type)) return base::Fail(UnsupportedStreamType());
  auto admin_digest = local.Digest();
  if (!admin_digest) return base::Fail(admin_digest.error());
  auto agent_digest = peer.Digest();
  if (!agent_digest) return base::Fail(agent_digest.error());
  Hello h;
  h.Version = kHelloVersion;
  h.Profile = std::string(kSessionProfile);
  h.StreamType = std::string(stream_type);
  h.AdminSubject = local.SubjectID;
  h.AgentSubject = peer.SubjectID;
  h.AdminInstance = local.DeviceInstanceID;
  h.AgentInstance = peer.DeviceInstanceID;
  h.AdminBundleDigest = *admin_digest;
  h.AgentBundleDigest = *agent_digest;
  return h;
}

Result<Hello> newHello(std::string_view stream_type, const identity::Bundle& local, const identity::Bundle& peer) {
  auto h = expectedHello(stream_type, local, peer);
  if (!h) return h;
  // Any result but 1 from RAND_bytes is a failure of the random source, and no hello is returned.
  if (RAND_bytes(h->Nonce.data(), static_cast<int>(h->Nonce.size())) != 1)
    return base::Fail("generate session hello nonce: secure random source failed");
  return h;
}

Result<Info> deriveInfo(netio::Conn& conn, uint16_t ack_version, std::span<const uint8_t> ack_nonce,
                        const Hello& hello) {
  // The binding pairs the hello as sent with the acknowledgement as received, so a difference in
  // either between the two ends yields different identifiers.
  SessionBinding binding{hello, HelloAck{ack_version, Bytes(ack_nonce.begin(), ack_nonce.end())}};
  auto encoded = codec::Marshal(binding);
  if (!encoded) return base::Fail(base::Wrap("encode session binding", encoded.error()));

  std::string scope;
  auto* scoper = netio::FacetOf<netio::SessionScoper>(conn);
  // Without a scope facet the scope stays empty and adds nothing to the hash; with one, scopes
  // such as ".../3" and ".../5" give distinct identifiers.
  if (scoper) scope = std::string(kScopePrefix) + scoper->SessionScope();
  const auto hash = base::Sha256({AsBytes(kSessionHashPrefix), *encoded, AsBytes(scope)});

  auto state = connectionStateOf(conn);
  if (!state) return base::Fail(base::Wrap("derive session id", state.error()));
  if (!state->export_keying_material)
    return base::Fail(base::Wrap("derive session id", Error("TLS session has no keying material exporter")));
  // The hash is the exporter context; 32 bytes are requested, and any other length is refused
  // below.
  auto exported = state->export_keying_material(kSessionIDLabel, hash, 32);
  if (!exported) return base::Fail(base::Wrap("derive session id", exported.error()));
  if (exported->size() != 32)
    return base::Fail(base::Wrap("derive session id", Error("keying material exporter returned a wrong length")));

  Info info;
  // Only the first 16 of the 32 exported bytes are used; hex-encoding them gives the 32 characters
  // of SessionID.
  info.SessionID = base::HexEncode(std::string_view(reinterpret_cast<const char*>(exported->data()), 16));
  info.Curve = state->group_name;
  info.Profile = hello.Profile;
  info.StreamType = hello.StreamType;
  return info;
}

Result<Info> OpenClient(const base::Context& ctx, netio::Conn& conn, std::string_view stream_type,
                        const identity::Bundle& local, const identity::Bundle& peer) {
  // The handshake comes first, so even an unsupported stream type is reported only after the
  // handshake has run.
  if (auto st = handshake(ctx, conn); !st) return base::Fail(st.error());
  auto hello = newHello(stream_type, local, peer);
  if (!hello) return base::Fail(hello.error());

  HelloAck ack;
  {
    // One window covers both the write of the hello and the read of the acknowledgement; the block
    // closes it before the checks below.
    netio::DeadlineScope step(ctx, conn, kStepTimeout);
    if (!step.Applied()) return base::Fail(step.Applied().error());
    if (auto st = protocol::Write(conn, *hello); !st) return base::Fail(step.Report(st.error()));
    if (auto st = protocol::Read(conn, ack); !st) return base::Fail(step.Report(st.error()));
  }
  // Only version 1 with a 32-byte nonce is accepted; versions 0 and 2, and nonces of 0, 31 or 33
  // bytes, all fail alike.
  if (ack.Version != kHelloVersion || ack.Nonce.size() != kNonceSize)
    return base::Fail("invalid session hello acknowledgement");
  return deriveInfo(conn, ack.Version, ack.Nonce, *hello);
}

}  // namespace brantel::session
