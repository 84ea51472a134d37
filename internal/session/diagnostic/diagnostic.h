// The diagnostic exchange on an authenticated "diagnostic" session: one
// 32-byte challenge out, its echo back with what the Agent offers. A marker
// at the start of the otherwise random challenge says which question is
// asked: reachability only, the capabilities, or the capabilities and the
// direct-TCP offer.
//
// A target of its own above the carriers: its answer carries the direct-TCP
// carrier's offer record, which the rest of session (hello, proofs, logical
// streams, multiplexing over any Conn) has no need to know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/netio/conn.h"
#include "internal/transport/directtcp/offer.h"

namespace brantel::session {

using base::Result;
using base::Status;

inline constexpr size_t kChallengeSize = 32;

// "Brantel mux v1" and "Brantel path v1", each followed by one NUL.
inline constexpr std::string_view kMultiplexMarker{"Brantel mux v1\0", 15};
inline constexpr std::string_view kPathMarker{"Brantel path v1\0", 16};

// Capabilities this system acts on.
inline constexpr std::string_view kCapabilityMultiplex = "brantel-authenticated-multiplex/v1";
inline constexpr std::string_view kCapabilityICEQUICv1 = "brantel-authenticated-ice-quic/v1";
inline constexpr std::string_view kCapabilityICEQUICv2 = "brantel-authenticated-ice-quic/v2";
inline constexpr std::string_view kCapabilityICEQUICv3 = "brantel-authenticated-ice-quic/v3";

inline constexpr std::string_view kErrChallengeMismatch = "diagnostic response challenge mismatch";

// Canonical CBOR map without a version key.
struct DiagnosticRequest {
  std::vector<uint8_t> Challenge;
  static auto Fields() { return std::tuple{codec::Field(1, "Challenge", &DiagnosticRequest::Challenge)}; }
};

struct DiagnosticResponse {
  std::vector<uint8_t> Challenge;
  int64_t AgentTime = 0;  // the Agent's clock; not interpreted here
  std::vector<std::string> Capabilities;
  std::optional<transport::directtcp::Offer> Direct;
  static auto Fields() {
    return std::tuple{codec::Field(1, "Challenge", &DiagnosticResponse::Challenge),
                      codec::Field(2, "AgentTime", &DiagnosticResponse::AgentTime),
                      codec::Field(3, "Capabilities", &DiagnosticResponse::Capabilities, codec::kOmitEmpty),
                      codec::Field(4, "Direct", &DiagnosticResponse::Direct, codec::kOmitEmpty)};
  }
};

// One exchange with `marker` (at most 32 bytes) over the first challenge
// bytes. Sets no deadline: callers bound it. Random-source and frame errors
// pass unwrapped; a wrong echo is kErrChallengeMismatch.
Result<DiagnosticResponse> diagnosticQuery(netio::Conn& conn, std::span<const uint8_t> marker);

// Reachability only (the diagnosis times it).
Status RunDiagnosticStreamClient(netio::Conn& conn);
// The Agent's capabilities (multiplex marker).
Result<std::vector<std::string>> DiagnosticCapabilities(netio::Conn& conn);
// The capabilities and the direct-TCP offer (path marker).
Result<DiagnosticResponse> DiagnosticTransport(netio::Conn& conn);

}  // namespace brantel::session
