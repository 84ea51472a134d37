// The Admin side of pairing: four artifacts (request, response,
// confirmation, receipt), each one canonical CBOR document carrying a hybrid
// proof by its sender over its own content or over the digests of the
// messages before it, so that the four form one chain.
//
// NewRequest, Confirm and Complete touch no file and no state: they read the
// clock and the random source only and hand the pairing record back to the
// caller, which stores it once the operation succeeded. The Agent builds the
// Response and the Receipt by the same rules (the test Agent uses the
// helpers at the end of this header).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"

namespace brantel::pairing {

using base::Result;
using base::Status;
using Bytes = std::vector<uint8_t>;
using Digest32 = identity::Digest32;

inline constexpr std::string_view kProfile = "brantel-v1-x25519mlkem768-ed25519";
inline constexpr int64_t kRequestLifetimeSeconds = 900;
inline constexpr int64_t kRequestClockSkewSeconds = 60;

inline constexpr std::string_view kContextRequest = "brantel/pairing/request/v1";
inline constexpr std::string_view kContextResponse = "brantel/pairing/response/v1";
inline constexpr std::string_view kContextConfirmation = "brantel/pairing/confirmation/v1";
inline constexpr std::string_view kContextReceipt = "brantel/pairing/receipt/v1";

struct Request {
  uint16_t Version = 0;
  std::string PairingID;
  int64_t CreatedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  identity::Bundle Admin;
  Bytes ExpectedAgentDigest;
  Bytes Nonce;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &Request::Version),
                      codec::Field(2, "pairing_id", &Request::PairingID),
                      codec::Field(3, "created_at_unix", &Request::CreatedAtUnix),
                      codec::Field(4, "expires_at_unix", &Request::ExpiresAtUnix),
                      codec::Field(5, "admin", &Request::Admin),
                      codec::Field(6, "expected_agent_digest", &Request::ExpectedAgentDigest),
                      codec::Field(7, "nonce", &Request::Nonce),
                      codec::Field(8, "proof", &Request::Proof)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  uint16_t Version = 0;
  Bytes RequestDigest;
  identity::Bundle Agent;
  state::Permission Permissions;
  std::string Profile;
  Bytes AgentNonce;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &Response::Version),
                      codec::Field(2, "request_digest", &Response::RequestDigest),
                      codec::Field(3, "agent", &Response::Agent),
                      codec::Field(4, "permissions", &Response::Permissions),
                      codec::Field(5, "profile", &Response::Profile),
                      codec::Field(6, "agent_nonce", &Response::AgentNonce),
                      codec::Field(7, "proof", &Response::Proof)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

struct Confirmation {
  uint16_t Version = 0;
  Bytes ResponseDigest;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &Confirmation::Version),
                      codec::Field(2, "response_digest", &Confirmation::ResponseDigest),
                      codec::Field(3, "proof", &Confirmation::Proof)};
  }
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

struct Receipt {
  uint16_t Version = 0;
  Bytes ConfirmationDigest;
  identity::ProofSet Proof;

  static auto Fields() {
    return std::tuple{codec::Field(1, "version", &Receipt::Version),
                      codec::Field(2, "confirmation_digest", &Receipt::ConfirmationDigest),
                      codec::Field(3, "proof", &Receipt::Proof)};
  }
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A signed request for the expected Agent. Errors: "pairing requires an
// admin and agent in the same namespace"; the Agent digest's, the random
// source's and SignProof's errors as they are.
Result<Request> NewRequest(identity::OptionalTime now, const identity::Bundle& admin,
                           const identity::Secrets& admin_secrets, const identity::Bundle& agent);

struct Confirmed {
  Confirmation confirmation;
  state::PairingRecord record;  // status "pending"
};
// Checks the request and the Agent's response and signs the confirmation.
// Errors (in check order): "invalid pairing request"; "pairing request
// expired or has invalid validity"; "pairing namespace mismatch"; "pairing
// request targets another agent"; "verify admin request: %w"; "invalid
// pairing response"; the Agent bundle's validation error; "verify agent
// response: %w"; SignProof's errors (another Admin's request: "secret
// certificate does not match identity bundle").
Result<Confirmed> Confirm(identity::OptionalTime now, const Request& request, const Response& response,
                          const identity::Secrets& admin_secrets);

// Checks the whole chain and gives the "paired" record. Errors: those of
// Confirm's checks; "pairing confirmation does not match response"; "verify
// admin confirmation: %w"; "pairing receipt does not match confirmation";
// "verify agent receipt: %w".
Result<state::PairingRecord> Complete(identity::OptionalTime now, const Request& request,
                                      const Response& response, const Confirmation& confirmation,
                                      const Receipt& receipt);

// Canonical CBOR of one artifact, and its strict decoding.
template <class T>
Result<Bytes> Encode(const T& artifact) {
  return codec::Marshal(artifact);
}
template <class T>
Status Decode(std::span<const uint8_t> data, T& out) {
  return codec::Unmarshal(data, out);
}

// SHA-256 of the canonical CBOR of a whole message, proof included (a
// decoded message is encoded again: the file's own bytes are not hashed).
template <class T>
Result<Digest32> MessageDigest(const T& message) {
  auto enc = codec::Marshal(message);
  if (!enc) return base::Fail(enc.error());
  return base::Sha256(*enc);
}

// SHA-256 over "Brantel pairing transcript v1" NUL, then each part as its
// 8-byte big-endian length followed by its bytes.
Digest32 Transcript(std::span<const uint8_t> first, std::span<const uint8_t> second);

// The canonical CBOR of the request without its proof (keys 1 to 7), and of
// the response without its proof (keys 1 to 6): the bytes their proofs
// cover.
Result<Bytes> RequestUnsignedBytes(const Request& request);
Result<Bytes> ResponseUnsignedBytes(const Response& response);

// The normalised permissions a direct pairing stores: the diagnostic switch
// forced on, the shell switch as given, each list sorted ascending by bytes
// without duplicates.
state::Permission NormalizePermissions(const state::Permission& permission);

// Equal over all bytes without stopping at the first difference.
bool EqualDigest(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace brantel::pairing
