/*
 * Implements the Admin side of a four-message pairing chain, checking and signing each message so
 * that it binds the ones before it. NewRequest fills a request, then signs its unsigned fields.
 * Confirm and Complete both start with verifyRequestAndResponse. That step checks the request
 * against the Agent bundle carried in the response and hashes the re-encoded request. It then
 * verifies the response proof over the transcript of that digest and the response's unsigned
 * bytes. Confirm signs the transcript of the request and response digests and returns a pending
 * record. Complete also verifies that confirmation and the Agent's receipt before it returns a
 * paired record.
 */
#include "internal/pairing/pairing.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "internal/base/clock.h"

namespace brantel::pairing {
namespace {

using base::Fail;
using identity::Bundle;
using identity::WallTime;

// Put before a NUL byte at the start of every input that Transcript hashes.
constexpr std::string_view kTranscriptLabel = "Brantel pairing transcript v1";

// An empty time means the system clock is read; tests pass a fixed time so that window boundaries
// are exact.
WallTime Resolve(identity::OptionalTime now) { return now ? *now : base::SystemWallClock().Now(); }

int64_t UnixSeconds(WallTime t) {
  // floor rounds toward negative infinity, so an instant half a second before the epoch gives -1,
  // not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  // RAND_bytes returns 1 only on success; the count is cast to int, and the callers here pass 32.
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Fail("read random source: RAND_bytes failed");
  return b;
}

// What the request's proof covers: the request without key 8.
struct requestUnsigned {
  uint16_t Version = 0;
  std::string PairingID;
  int64_t CreatedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  Bundle Admin;
  Bytes ExpectedAgentDigest;
  Bytes Nonce;

  // Keys and names match Request's keys 1 to 7, so this encodes the request's content without its
  // proof.
  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &requestUnsigned::Version),
                      codec::Field(2, "pairing_id", &requestUnsigned::PairingID),
                      codec::Field(3, "created_at_unix", &requestUnsigned::CreatedAtUnix),
                      codec::Field(4, "expires_at_unix", &requestUnsigned::ExpiresAtUnix),
                      codec::Field(5, "admin", &requestUnsigned::Admin),
                      codec::Field(6, "expected_agent_digest", &requestUnsigned::ExpectedAgentDigest),
                      codec::Field(7, "nonce", &requestUnsigned::Nonce)};
  }
};

struct responseUnsigned {
  uint16_t Version = 0;
  Bytes RequestDigest;
  Bundle Agent;
  state::Permission Permissions;
  std::string Profile;
  Bytes AgentNonce;

  // Keys and names match Response's keys 1 to 6: the response without its proof.
  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &responseUnsigned::Version),
                      codec::Field(2, "request_digest", &responseUnsigned::RequestDigest),
                      codec::Field(3, "agent", &responseUnsigned::Agent),
                      codec::Field(4, "permissions", &responseUnsigned::Permissions),
                      codec::Field(5, "profile", &responseUnsigned::Profile),
                      codec::Field(6, "agent_nonce", &responseUnsigned::AgentNonce)};
  }
};

std::vector<std::string> sortedUnique(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  // std::unique only drops adjacent repeats, which the byte-order sort has brought together;
  // {"/srv/b","/srv/a","/srv/b"} becomes {"/srv/a","/srv/b"}.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Checks the request against the Agent bundle of the response and returns
// the canonical CBOR of the whole request.
Result<Bytes> verifyRequest(const Request& request, const Bundle& agent, identity::OptionalTime now) {
  const int64_t t = UnixSeconds(Resolve(now));
  // Shape checks come first: the version must be 1, the nonce exactly 32 bytes, the ID non-empty,
  // and the bundle an admin.
  if (request.Version != 1 || request.Nonce.size() != 32 || request.PairingID.empty() ||
      request.Admin.Role != identity::kRoleAdmin)
    return Fail("invalid pairing request");
  // Accepted while created-60 <= t < expires and the window is at most 900 s; with created=1000
  // and expires=1900 that is t from 940 to 1899.
  if (t < request.CreatedAtUnix - kRequestClockSkewSeconds || t >= request.ExpiresAtUnix ||
      request.ExpiresAtUnix - request.CreatedAtUnix > kRequestLifetimeSeconds)
    return Fail("pairing request expired or has invalid validity");
  // The namespace check runs before the digest check, so an Agent from another namespace gets this
  // message rather than the target mismatch.
  if (request.Admin.Namespace != agent.Namespace) return Fail("pairing namespace mismatch");
  auto digest = agent.Digest();
  if (!digest) return Fail(digest.error());
  // The Agent bundle comes from the response itself, so only this digest ties the request to the
  // Agent the Admin meant.
  if (request.ExpectedAgentDigest.size() != 32 || !EqualDigest(request.ExpectedAgentDigest, *digest))
    return Fail("pairing request targets another agent");
  auto unsigned_bytes = RequestUnsignedBytes(request);
  if (!unsigned_bytes) return Fail(unsigned_bytes.error());
  // Checked with kContextRequest over the keys 1 to 7 encoding, the same context and bytes
  // NewRequest signs.
  if (auto st = identity::VerifyProof(request.Admin, kContextRequest, *unsigned_bytes, request.Proof); !st)
    return Fail(base::Wrap("verify admin request", st.error()));
  // The whole request, proof included, is re-encoded; its SHA-256 is the request digest that the
  // rest of the chain uses.
  return codec::Marshal(request);
}

Status verifyResponse(const Response& response, const Digest32& request_digest) {
  // The response must name the digest computed here from the request; a digest of any other length
  // or value fails.
  if (response.Version != 1 || response.AgentNonce.size() != 32 || response.Profile != kProfile ||
      response.RequestDigest.size() != 32 || !EqualDigest(response.RequestDigest, request_digest))
    return Fail("invalid pairing response");
  if (auto st = response.Agent.Validate(base::SystemWallClock().Now()); !st) return st;
  auto unsigned_bytes = ResponseUnsignedBytes(response);
  if (!unsigned_bytes) return Fail(unsigned_bytes.error());
  // The Agent's proof covers this transcript rather than the raw unsigned bytes, which binds the
  // locally computed request digest into it.
  Digest32 signed_bytes = Transcript(request_digest, *unsigned_bytes);
  if (auto st = identity::VerifyProof(response.Agent, kContextResponse, signed_bytes, response.Proof); !st)
    return Fail(base::Wrap("verify agent response", st.error()));
  return base::Ok();
}

Result<state::PairingRecord> recordFor(const std::string& pairing_id, std::string_view status, WallTime now,
                                       const Bundle& agent, const state::Permission& permissions) {
  auto digest = agent.Digest();
  if (!digest) return Fail(digest.error());
  state::PairingRecord r;
  r.Peer = agent;
  r.PeerBundleDigest.assign(digest->begin(), digest->end());
  r.Status = status;
  // Stored permissions are always normalised, whatever order or duplicates the Agent sent.
  r.Permissions = NormalizePermissions(permissions);
  r.MinimumProfile = kProfile;
  r.PairingID = pairing_id;
  r.UpdatedAtUnix = UnixSeconds(now);
  return r;
}

// The request and response checks shared by Confirm and Complete.
struct ChainDigests {
  // request is the SHA-256 of the whole re-encoded request; response is the digest of the whole
  // response, proof included.
  Digest32 request;
  Digest32 response;
};
Result<ChainDigests> verifyRequestAndResponse(const Request& request, const Response& response,
                                              identity::OptionalTime now) {
  auto request_bytes = verifyRequest(request, response.Agent, now);
  if (!request_bytes) return Fail(request_bytes.error());
  ChainDigests d;
  d.request = base::Sha256(*request_bytes);
  if (auto st = verifyResponse(response, d.request); !st) return Fail(st.error());
  // The response digest is taken only after its proof has been verified.
  auto response_digest = MessageDigest(response);
  if (!response_digest) return Fail(response_digest.error());
  d.response = *response_digest;
  return d;
}

}  // namespace

bool EqualDigest(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The length check comes first because CRYPTO_memcmp compares a.size() bytes of both inputs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Digest32 Transcript(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  Bytes m(kTranscriptLabel.begin(), kTranscriptLabel.end());
  m.push_back(0);
  for (auto part : {first, second}) {
    uint64_t n = part.size();
    // Eight big-endian length bytes; a 3-byte part is prefixed 00 00 00 00 00 00 00 03. This keeps
    // ({1,2,3},{4}) and ({1,2},{3,4}) from hashing alike.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(n >> (8 * i)));
    m.insert(m.end(), part.begin(), part.end());
  }
  return base::Sha256(m);
}

Result<Bytes> RequestUnsignedBytes(const Request& r) {
  requestUnsigned u{r.Version, r.PairingID, r.CreatedAtUnix, r.ExpiresAtUnix, r.Admin, r.ExpectedAgentDigest,
                    r.Nonce};
  return codec::Marshal(u);
}

Result<Bytes> ResponseUnsignedBytes(const Response& r) {
  responseUnsigned u{r.Version, r.RequestDigest, r.Agent, r.Permissions, r.Profile, r.AgentNonce};
  return codec::Marshal(u);
}

state::Permission NormalizePermissions(const state::Permission& p) {
  state::Permission out;
  // Forced on whatever the input says; the shell switch is copied as given.
  out.Diagnostic = true;
  out.Shell = p.Shell;
  out.FileRoots = sortedUnique(p.FileRoots);
  out.TCPTargets = sortedUnique(p.TCPTargets);
  out.PrivilegedActions = sortedUnique(p.PrivilegedActions);
  return out;
}

Result<Request> NewRequest(identity::OptionalTime now, const Bundle& admin, const identity::Secrets& admin_secrets,
                           const Bundle& agent) {
  // One instant is read once, so CreatedAtUnix and ExpiresAtUnix are exactly 900 s apart.
  const WallTime created = Resolve(now);
  if (admin.Role != identity::kRoleAdmin || agent.Role != identity::kRoleAgent || admin.Namespace != agent.Namespace)
    return Fail("pairing requires an admin and agent in the same namespace");
  auto agent_digest = agent.Digest();
  if (!agent_digest) return Fail(agent_digest.error());
  // The tests expect a 32-character ID from this call.
  auto id = identity::RandomID(16);
  if (!id) return Fail(id.error());
  auto nonce = RandomBytes(32);
  if (!nonce) return Fail(nonce.error());

  Request r;
  r.Version = 1;
  r.PairingID = std::move(*id);
  r.CreatedAtUnix = UnixSeconds(created);
  r.ExpiresAtUnix = UnixSeconds(created + std::chrono::seconds(kRequestLifetimeSeconds));
  r.Admin = admin;
  r.ExpectedAgentDigest.assign(agent_digest->begin(), agent_digest->end());
  r.Nonce = std::move(*nonce);
  // Signing comes last, over every field already set; a field changed later needs a new proof.
  auto unsigned_bytes = RequestUnsignedBytes(r);
  if (!unsigned_bytes) return Fail(unsigned_bytes.error());
  auto proof = identity::SignProof(admin, admin_secrets, kContextRequest, *unsigned_bytes);
  if (!proof) return Fail(proof.error());
  r.Proof = std::move(*proof);
  return r;
}

Result<Confirmed> Confirm(identity::OptionalTime now, const Request& request, const Response& response,
                          const identity::Secrets& admin_secrets) {
  // The time is resolved once, so the window check and the record's UpdatedAtUnix use the same
  // second.
  const WallTime t = Resolve(now);
  auto d = verifyRequestAndResponse(request, response, t);
  if (!d) return Fail(d.error());
  Confirmed out;
  out.confirmation.Version = 1;
  out.confirmation.ResponseDigest.assign(d->response.begin(), d->response.end());
  Digest32 signed_bytes = Transcript(d->request, d->response);
  // The bundle is request.Admin; secrets of another Admin fail here, after every check has passed.
  auto proof = identity::SignProof(request.Admin, admin_secrets, kContextConfirmation, signed_bytes);
  if (!proof) return Fail(proof.error());
  out.confirmation.Proof = std::move(*proof);
  auto record = recordFor(request.PairingID, state::kStatusPending, t, response.Agent, response.Permissions);
  if (!record) return Fail(record.error());
  out.record = std::move(*record);
  return out;
}

Result<state::PairingRecord> Complete(identity::OptionalTime now, const Request& request, const Response& response,
                                      const Confirmation& confirmation, const Receipt& receipt) {
  const WallTime t = Resolve(now);
  auto d = verifyRequestAndResponse(request, response, t);
  if (!d) return Fail(d.error());
  // The confirmation must name this response's digest, which proves it answers this exact
  // response.
  if (confirmation.Version != 1 || confirmation.ResponseDigest.size() != 32 ||
      !EqualDigest(confirmation.ResponseDigest, d->response))
    return Fail("pairing confirmation does not match response");
  // This is the same transcript Confirm signs, rebuilt from the digests that were just verified.
  Digest32 confirmation_signed = Transcript(d->request, d->response);
  if (auto st = identity::VerifyProof(request.Admin, kContextConfirmation, confirmation_signed, confirmation.Proof);
      !st)
    return Fail(base::Wrap("verify admin confirmation", st.error()));
  auto confirmation_digest = MessageDigest(confirmation);
  if (!confirmation_digest) return Fail(confirmation_digest.error());
  if (receipt.Version != 1 || receipt.ConfirmationDigest.size() != 32 ||
      !EqualDigest(receipt.ConfirmationDigest, *confirmation_digest))
    return Fail("pairing receipt does not match confirmation");
  // The receipt covers the response and the whole confirmation, and must be signed by the
  // responding Agent's bundle.
  Digest32 receipt_signed = Transcript(d->response, *confirmation_digest);
  if (auto st = identity::VerifyProof(response.Agent, kContextReceipt, receipt_signed, receipt.Proof); !st)
    return Fail(base::Wrap("verify agent receipt", st.error()));
  return recordFor(request.PairingID, state::kStatusPaired, t, response.Agent, response.Permissions);
}

}  // namespace brantel::pairing
