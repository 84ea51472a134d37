// ICE candidates (RFC 8445) and their text form, the value of the SDP
// candidate attribute without the attribute name (RFC 8839 section 5.1):
//
//   foundation component transport priority address port typ TYPE
//   [raddr ADDRESS rport PORT] *(name value)
//
// The offers carry candidates in this form; the agent builds its own and
// parses the other side's. Candidates that the agent makes for itself
// (predicted ones, foundation "prediction-..."; peer-reflexive ones) never
// pass through the parser, so their foundations need not be valid RFC 8839
// foundations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/transport/ice/addr.h"

namespace brantel::transport::icequic {

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  // Always "udp" for a parsed candidate (other transports are refused).
  std::string transport = "udp";
  uint32_t priority = 0;
  // The connection address. Invalid when the text named a host (an FQDN,
  // which the grammar allows); `host_name` then holds it and callers that
  // need an IP address refuse the candidate.
  Addr address;
  std::string host_name;
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<AddrPort> related;  // raddr / rport

  // "udp4" or "udp6" by the address family (IPv4-mapped counts as udp4);
  // empty for a candidate without an IP address.
  std::string Network() const;
  AddrPort Endpoint() const { return AddrPort{address, port}; }
  // The text form above, without extensions. An IPv4-mapped address is
  // written as its IPv4 address.
  std::string String() const;

  bool operator==(const Candidate&) const = default;
};

// Parses the text form strictly: fields separated by single spaces;
// foundation 1..32 ice-chars (ALPHA, DIGIT, "+", "/"); component 1..256;
// transport UDP (any letter case); priority 1..2^31-1; an IP address or
// host name; port 0..65535; "typ" and one of the four types; raddr and
// rport together, required for every type but host and refused for host;
// extension attributes as name/value pairs, tolerated and ignored. Errors
// are plain values naming the field ("ICE candidate foundation \"x-1\" is
// not 1 to 32 ice-chars", ...).
base::Result<Candidate> ParseCandidate(std::string_view text);

// The RFC 8445 priority formula for a component of 1:
// (2^24) * type preference + (2^8) * local preference + (256 - component).
uint32_t CandidatePriority(CandidateType type, uint16_t local_preference, uint16_t component = 1);

}  // namespace brantel::transport::icequic
