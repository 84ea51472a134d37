// The ICE signalling exchange on the authenticated "path-selection" stream:
// the Admin's offer, the Agent's reply and readiness, and in version 3 the
// Admin's acknowledgements of each round; then the QUIC path connection
// over the selected pair.
//
// Every message is one framed canonical CBOR document (protocol::Write and
// protocol::Read). The signalling connection is read and written only by
// the thread running Dial.
//
// The dial and round contexts bound the checks and the handshake only:
// the connection that Dial returns lives on after them, until its Close or
// the end of its ICE pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/conn.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/offer.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/quic/quic.h"

namespace brantel::transport::icequic {

// The signalling connection: the authenticated TLS stream of the
// "path-selection" session (it must offer its TLS state for the path
// binding value).
using Signaling = netio::Conn;

// The Agent's answer to an offer.
struct offerReply {
  uint16_t Version = 0;                // the Admin's offer version
  std::optional<icequic::Offer> Offer;  // the Agent's offer, left out when absent
  std::string Reason;                  // "path-unavailable" when no offer
  uint8_t Round = 0;                   // the round answered (0 in versions 1 and 2)

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &offerReply::Version),
                      codec::Field(2, "Offer", &offerReply::Offer, codec::kOmitEmpty),
                      codec::Field(3, "Reason", &offerReply::Reason, codec::kOmitEmpty),
                      codec::Field(4, "Round", &offerReply::Round, codec::kOmitEmpty)};
  }
  bool operator==(const offerReply&) const = default;
};

// The Agent's readiness after its connectivity checks.
struct status {
  uint16_t Version = 0;
  bool Ready = false;  // always present
  std::string Reason;  // "udp-unreachable" when not ready
  uint8_t Round = 0;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &status::Version), codec::Field(2, "Ready", &status::Ready),
                      codec::Field(3, "Reason", &status::Reason, codec::kOmitEmpty),
                      codec::Field(4, "Round", &status::Round, codec::kOmitEmpty)};
  }
  bool operator==(const status&) const = default;
};

// The Admin's acknowledgement of a round's phase (version 3 only; every key
// present).
struct discoveryAck {
  uint16_t Version = 0;
  uint8_t Round = 0;
  std::string Phase;  // "probe" or "result"
  bool Connected = false;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &discoveryAck::Version),
                      codec::Field(2, "Round", &discoveryAck::Round),
                      codec::Field(3, "Phase", &discoveryAck::Phase),
                      codec::Field(4, "Connected", &discoveryAck::Connected)};
  }
  bool operator==(const discoveryAck&) const = default;
};

inline constexpr std::string_view kReasonPathUnavailable = "path-unavailable";
inline constexpr std::string_view kReasonUDPUnreachable = "udp-unreachable";
inline constexpr std::string_view kPhaseProbe = "probe";
inline constexpr std::string_view kPhaseResult = "result";

inline constexpr std::string_view kErrOfferResponse = "invalid ICE offer response";
inline constexpr std::string_view kErrReadiness = "invalid QUIC readiness response";
inline constexpr std::string_view kErrDiscoveryBinding = "invalid ICE discovery binding";
inline constexpr std::string_view kErrDiscoverySockets = "initialize discovery sockets";
inline constexpr std::string_view kErrRoundsExhausted = "bounded coordinated rounds exhausted";
inline constexpr std::string_view kErrCoordinatedOffer = "invalid coordinated ICE offer response";
inline constexpr std::string_view kErrReplayed = "replayed ICE discovery credentials or generation";
inline constexpr std::string_view kErrCoordinatedReadiness = "invalid coordinated QUIC readiness";

// The time limits of the exchange.
inline constexpr std::chrono::seconds kExchangeLimit{8};    // versions 1 and 2, the whole dial
inline constexpr std::chrono::seconds kDiscoveryLimit{32};  // version 3, the whole discovery
inline constexpr std::chrono::seconds kRoundLimit{8};       // version 3, one round's gathering and checks
inline constexpr int kDiscoveryRounds = 3;

// Opens the peer-to-peer path as the Admin over the signalling connection.
// Version 3 (exactly) runs the coordinated discovery, any other version
// the single exchange. `tls` is the end-to-end client configuration for
// QUIC. Errors wrapping ErrPathUnavailable mean no path this time; all
// others are protocol failures. A failure closes every peer and socket of
// the attempt; the signalling connection stays the caller's to close.
Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, Signaling& signaling,
                                   const securechannel::ClientConfiguration& tls, const Options& options,
                                   const Binding& binding);

}  // namespace brantel::transport::icequic
