// The ICE offers that the Admin and the Agent exchange over the
// "path-selection" session, their admission check, and the path binding
// value that ties a QUIC path to that signalling session.
//
// Everything here is a pure function of its arguments (plus the signalling
// connection's TLS state). None of the failures wraps ErrPathUnavailable: a
// malformed or mismatched offer, or a wrong signalling session, is a
// protocol failure, not an unreachable path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/conn.h"
#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/options.h"

namespace brantel::transport::icequic {

using base::Error;
using base::Result;
using base::Status;

// Who the signalling session joins; every key present.
struct Binding {
  std::string Admin;    // the Admin's device instance identifier
  std::string Agent;    // the Agent's device instance identifier
  std::string Session;  // the signalling session's identifier

  static auto Fields() {
    return std::tuple{codec::Field(1, "Admin", &Binding::Admin), codec::Field(2, "Agent", &Binding::Agent),
                      codec::Field(3, "Session", &Binding::Session)};
  }

  // Each text 32 hexadecimal characters (either case) and Admin != Agent.
  bool valid() const;

  bool operator==(const Binding&) const = default;
};

// One side's offer of one round.
struct Offer {
  uint16_t Version = 0;   // path version 1..3, equal on both sides
  icequic::Binding Binding;
  std::string Role;       // the sender's, "admin" or "agent"
  int64_t Expires = 0;    // Unix seconds
  std::string Generation; // 32 hexadecimal characters naming this offer
  std::string Ufrag;      // ICE user name fragment, 4..256 bytes
  std::string Password;   // ICE password, 22..256 bytes
  std::vector<std::string> Candidates;  // 1..8 candidate texts
  uint8_t Round = 0;      // 1..3 in version 3, else 0 (and then left out)

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Offer::Version),
                      codec::Field(2, "Binding", &Offer::Binding),
                      codec::Field(3, "Role", &Offer::Role),
                      codec::Field(4, "Expires", &Offer::Expires),
                      codec::Field(5, "Generation", &Offer::Generation),
                      codec::Field(6, "Ufrag", &Offer::Ufrag),
                      codec::Field(7, "Password", &Offer::Password),
                      codec::Field(8, "Candidates", &Offer::Candidates),
                      codec::Field(9, "Round", &Offer::Round, codec::kOmitEmpty)};
  }

  // Admits a received offer against the receiver's own binding, the role
  // it expects of the sender, its options (version, round, address
  // classes) and the current time, and returns its candidates parsed, in
  // offer order. The checks and their errors, in this order:
  //   the round                          "ICE discovery round is invalid or out of order"
  //   identity, expiry, counts, credentials
  //                                      "ICE offer has invalid identity/session/role/expiry/credential bounds"
  //   per candidate: length, repeats     "ICE candidate exceeds bounds or is duplicated"
  //                  the text            "invalid ICE candidate: %w" (the parser's error attached)
  //                  family, class, component, port, type
  //                                      "ICE candidate violates path version, IP family or UDP host/srflx bounds"
  Result<std::vector<Candidate>> Validate(const icequic::Binding& expected, std::string_view expected_role,
                                          const Options& options, std::chrono::system_clock::time_point now) const;

  bool operator==(const Offer&) const = default;
};

inline constexpr std::string_view kErrRound = "ICE discovery round is invalid or out of order";
inline constexpr std::string_view kErrOfferBounds = "ICE offer has invalid identity/session/role/expiry/credential bounds";
inline constexpr std::string_view kErrCandidateBounds = "ICE candidate exceeds bounds or is duplicated";
inline constexpr std::string_view kErrCandidateClass =
    "ICE candidate violates path version, IP family or UDP host/srflx bounds";
inline constexpr std::string_view kErrVersionsDisagree = "ICE path versions disagree";
inline constexpr std::string_view kErrSignalingSession =
    "ICE signaling requires the original fresh hybrid endpoint session";

// The path binding value of one exchange: 32 bytes exported from the
// signalling TLS session under "brantel ICE QUIC path binding v<version>"
// with both offers (as sent and received) as context, in lowercase
// hexadecimal. Both sides compute the same value. `signaling` must offer
// its TLS state (netio::ConnectionStateSource): a completed, fresh TLS 1.3
// session with X25519MLKEM768 and "brantel/1".
// Errors: "ICE path versions disagree" (versions or rounds differ, or the
// version is outside 1..3), "ICE signaling requires the original fresh
// hybrid endpoint session", and the encoder's and exporter's own errors.
Result<std::string> negotiationScope(netio::Conn& signaling, const Offer& admin, const Offer& agent);

}  // namespace brantel::transport::icequic
