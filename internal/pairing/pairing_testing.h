// The Agent's half of pairing, for tests and the test Agent: building and
// signing a Response and a Receipt by the same rules the Admin checks.
#pragma once

#include "internal/pairing/pairing.h"

namespace brantel::pairing::testing {

// A response to `request` by the Agent; `edit` may change the unsigned
// fields before the proof is made (to write faulty responses).
template <class Edit>
Result<Response> SignResponse(const Request& request, const identity::Bundle& agent,
                              const identity::Secrets& agent_secrets, const state::Permission& permissions,
                              std::span<const uint8_t> agent_nonce, Edit&& edit) {
  auto request_digest = MessageDigest(request);
  if (!request_digest) return base::Fail(request_digest.error());
  Response r;
  r.Version = 1;
  r.RequestDigest.assign(request_digest->begin(), request_digest->end());
  r.Agent = agent;
  r.Permissions = permissions;
  r.Profile = kProfile;
  r.AgentNonce.assign(agent_nonce.begin(), agent_nonce.end());
  edit(r);
  auto unsigned_bytes = ResponseUnsignedBytes(r);
  if (!unsigned_bytes) return base::Fail(unsigned_bytes.error());
  // The transcript binds the digest of the request as it is, not the
  // (possibly edited) digest inside the response.
  Digest32 signed_bytes = Transcript(*request_digest, *unsigned_bytes);
  auto proof = identity::SignProof(agent, agent_secrets, kContextResponse, signed_bytes);
  if (!proof) return base::Fail(proof.error());
  r.Proof = std::move(*proof);
  return r;
}

inline Result<Response> SignResponse(const Request& request, const identity::Bundle& agent,
                                     const identity::Secrets& agent_secrets, const state::Permission& permissions,
                                     std::span<const uint8_t> agent_nonce) {
  return SignResponse(request, agent, agent_secrets, permissions, agent_nonce, [](Response&) {});
}

// The receipt of `confirmation`, which answers `response`.
inline Result<Receipt> SignReceipt(const Response& response, const Confirmation& confirmation,
                                   const identity::Secrets& agent_secrets) {
  auto response_digest = MessageDigest(response);
  if (!response_digest) return base::Fail(response_digest.error());
  auto confirmation_digest = MessageDigest(confirmation);
  if (!confirmation_digest) return base::Fail(confirmation_digest.error());
  Receipt r;
  r.Version = 1;
  r.ConfirmationDigest.assign(confirmation_digest->begin(), confirmation_digest->end());
  auto proof = identity::SignProof(response.Agent, agent_secrets, kContextReceipt,
                                   Transcript(*response_digest, *confirmation_digest));
  if (!proof) return base::Fail(proof.error());
  r.Proof = std::move(*proof);
  return r;
}

}  // namespace brantel::pairing::testing
