// What the rest of the system needs of the peer-to-peer path before any
// path exists: the options, the path versions and the Agent capabilities
// that select them, the address classes that decide which IP addresses may
// take part, the options check and the version choice. Everything here is
// a pure function of its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/ice/addr.h"

namespace brantel::transport::icequic {

// Agent capabilities, one per path version.
inline constexpr std::string_view kCapabilityV1 = "brantel-authenticated-ice-quic/v1";
inline constexpr std::string_view kCapabilityV2 = "brantel-authenticated-ice-quic/v2";
inline constexpr std::string_view kCapabilityV3 = "brantel-authenticated-ice-quic/v3";

// Range of the local UDP ports of the path.
inline constexpr uint16_t kMinLocalPort = 8501;
inline constexpr uint16_t kMaxLocalPort = 8599;

// A substitute network stack for isolated tests (defined with the sockets).
class Network;

struct Options {
  // Path version; 0 stands for 1 (see version()).
  uint16_t Version = 0;
  // STUN server URIs, at most 2.
  std::vector<std::string> STUN{};
  // 0: each local socket takes a free port of 8501..8599; otherwise that
  // one port, which must lie in the same range.
  uint16_t LocalPort = 0;
  // Isolated-loopback operation: only loopback local addresses are used
  // and loopback candidates are admitted.
  bool IncludeLoopback = false;
  // The Admin adds predicted server-reflexive candidates of the Agent.
  bool PortPrediction = false;
  // Fixed hints of the Agent's public endpoints for prediction.
  std::vector<AddrPort> PeerHints{};
  // Remembered endpoints of the Agent for its public IP address, or none.
  std::function<std::vector<AddrPort>(const Addr&)> PeerHintsForIP{};

  // The fields below are the path's own: isolated-loopback operation
  // restricted to IPv6, the current discovery round (1..3 in version 3, set
  // by the discovery) and a test network stack. Callers leave them zero.
  bool loopbackIPv6Only = false;
  uint8_t round = 0;
  std::shared_ptr<Network> testNetwork{};

  // Version, or 1 when Version is 0.
  uint16_t version() const { return Version == 0 ? 1 : Version; }
};

// A parsed STUN server URI: always "stun" over UDP to a literal IPv4
// address once ValidateOptions accepted it.
struct STUNURI {
  std::string Scheme;  // "stun"
  std::string Host;    // the literal address as written
  uint16_t Port = 3478;
  Addr IP;
};

// Checks the options (in this order: local port, version, test network,
// IPv6-only loopback, STUN count, then each STUN entry) and returns the
// parsed STUN URIs in the given order. Errors have fixed texts:
//   "ICE local UDP port must be zero or 8501-8599"
//   "unsupported ICE path version"
//   "test network requires isolated loopback"
//   "IPv6-only test requires isolated dual-stack loopback"
//   "at most two explicit STUN servers are allowed"
//   "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled"
//   "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates"
// They are configuration failures: none means "no path this time".
base::Result<std::vector<STUNURI>> ValidateOptions(const Options& options);

// 3, 2 or 1 for the highest path version whose capability the list holds
// exactly; 0 when it holds none (no peer-to-peer path).
uint16_t VersionForCapabilities(const std::vector<std::string>& capabilities);

// Address classes.
// allowedCandidateIP and outside 198.18.0.0/15: local addresses that get
// sockets and remote candidates handed to the ICE agent.
bool usableIP(const Addr& ip, const Options& options);

}  // namespace brantel::transport::icequic
