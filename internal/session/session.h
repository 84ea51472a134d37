// Opened sessions: the session hello over an end-to-end TLS connection, its
// acknowledgement, and the session identifier derived from the TLS exporter.
//
// A Connection is any netio::Conn that offers the facets
// netio::ConnectionStateSource (the TLS state and its exporter) and
// netio::HandshakeRunner (runs or checks the handshake under a context), and
// optionally netio::SessionScoper (a scoped part of a larger session, whose
// scope the identifier then covers). The TLS client connection, the QUIC
// path connection and the logical stream of a pooled session are such
// connections.
//
// The dual-identity proofs that follow the hello, and the one entry every
// session opening uses (OpenAuthenticatedClient), are in proof.h; the
// logical connection of one multiplexed stream is in logical.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"

namespace brantel::session {

using base::Error;
using base::Result;
using base::Status;
using Bytes = std::vector<uint8_t>;

// The session profile: the Profile of every hello, proof frame and Info.
inline constexpr std::string_view kSessionProfile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
inline constexpr uint16_t kHelloVersion = 1;
inline constexpr size_t kNonceSize = 32;
// The window of each opening step (handshake, hello, proofs).
inline constexpr std::chrono::seconds kStepTimeout{15};

// The registered name of the only key exchange group a session accepts.
inline constexpr std::string_view kCurveName = "X25519MLKEM768";
inline constexpr uint16_t kCurveCodePoint = 4588;
inline constexpr uint16_t kTLS13 = 0x0304;

// The stream types: what a session is for, bound into the hello and proofs.
inline constexpr std::string_view kStreamFile = "file";
inline constexpr std::string_view kStreamShell = "shell";
inline constexpr std::string_view kStreamDiagnostic = "diagnostic";
inline constexpr std::string_view kStreamTCPForward = "tcp-forward";
inline constexpr std::string_view kStreamPathSelection = "path-selection";
inline constexpr std::string_view kStreamPrivilegedAction = "privileged-action";
inline constexpr std::array<std::string_view, 6> kStreamTypes = {
    kStreamFile, kStreamShell, kStreamDiagnostic, kStreamTCPForward, kStreamPathSelection, kStreamPrivilegedAction};

// What a caller learns of an opened session. The path fields are filled by
// the layers that choose paths; OpenClient fills the last four. This form
// (JSON and CBOR alike) is what crosses the broker socket.
struct Info {
  std::string PathState;
  std::string Transport;  // "relay-wss", "direct-tcp" or "direct-quic"
  std::string PathReason;
  // The direct-TCP offer's generation (32 hexadecimal characters) or the
  // QUIC path's scope (64); empty on the relay.
  std::string PathGeneration;
  std::string ParentSessionID;
  std::string SessionID;  // 32 lowercase hexadecimal characters
  std::string Curve;
  std::string Profile;
  std::string StreamType;

  static auto Fields() {
    return std::tuple{codec::Field("path_state", &Info::PathState, codec::kOmitEmpty),
                      codec::Field("transport", &Info::Transport, codec::kOmitEmpty),
                      codec::Field("path_reason", &Info::PathReason, codec::kOmitEmpty),
                      codec::Field("path_generation", &Info::PathGeneration, codec::kOmitEmpty),
                      codec::Field("parent_session_id", &Info::ParentSessionID, codec::kOmitEmpty),
                      codec::Field("SessionID", &Info::SessionID),
                      codec::Field("Curve", &Info::Curve),
                      codec::Field("Profile", &Info::Profile),
                      codec::Field("StreamType", &Info::StreamType)};
  }
  friend bool operator==(const Info&, const Info&) = default;
};

// The session hello, sent by the Admin.
struct Hello {
  uint16_t Version = 0;
  std::string Profile;
  std::string StreamType;
  std::string AdminSubject;
  std::string AgentSubject;
  std::string AdminInstance;
  std::string AgentInstance;
  identity::Digest32 AdminBundleDigest{};
  identity::Digest32 AgentBundleDigest{};
  std::array<uint8_t, kNonceSize> Nonce{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Hello::Version),
                      codec::Field(2, "Profile", &Hello::Profile),
                      codec::Field(3, "StreamType", &Hello::StreamType),
                      codec::Field(4, "AdminSubject", &Hello::AdminSubject),
                      codec::Field(5, "AgentSubject", &Hello::AgentSubject),
                      codec::Field(6, "AdminInstance", &Hello::AdminInstance),
                      codec::Field(7, "AgentInstance", &Hello::AgentInstance),
                      codec::Field(8, "AdminBundleDigest", &Hello::AdminBundleDigest),
                      codec::Field(9, "AgentBundleDigest", &Hello::AgentBundleDigest),
                      codec::Field(10, "Nonce", &Hello::Nonce)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The Agent's acknowledgement. The nonce is kept as received (any length)
// so that a wrong length is refused by the session's own check.
struct HelloAck {
  uint16_t Version = 0;
  Bytes Nonce;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &HelloAck::Version), codec::Field(2, "Nonce", &HelloAck::Nonce)};
  }
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// What the session identifier hashes (never sent): the hello as sent and the
// acknowledgement as received.
struct SessionBinding {
  Hello HelloSent;
  HelloAck Ack;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Hello", &SessionBinding::HelloSent),
                      codec::Field(2, "HelloAck", &SessionBinding::Ack)};
  }
};

// The hello without its nonce. Errors: "unsupported stream type"; a Digest
// failure as it is.
Result<Hello> expectedHello(std::string_view stream_type, const identity::Bundle& local, const identity::Bundle& peer);

// The Info of a session whose hello and acknowledgement were exchanged on
// `conn` (either side of the connection derives the same identifier).
// Errors: "encode session binding: %w"; "derive session id: %w".
Result<Info> deriveInfo(netio::Conn& conn, uint16_t ack_version, std::span<const uint8_t> ack_nonce,
                        const Hello& hello);

}  // namespace brantel::session
