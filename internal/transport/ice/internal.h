// Package-private parts of ICE: the address classes behind usableIP, the
// socket address conversion, the steps of port prediction and of opening
// the socket set, and the STUN helpers only the agent and the tests use.
// Used by the package's sources and tests only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/ice/addr.h"
#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/ice/path.h"
#include "internal/transport/ice/prediction.h"
#include "internal/transport/ice/stun.h"

namespace brantel::transport::icequic {

// --- address classes ------------------------------------------------------

// An IPv4 address (not IPv4-mapped IPv6) other than 0.0.0.0, multicast and
// 169.254.0.0/16 that is global unicast, or loopback with include_loopback.
bool allowedIP(const Addr& ip, bool include_loopback);
// allowedIP and outside 198.18.0.0/15 (the benchmarking range). For STUN
// server addresses.
bool usableCandidateIP(const Addr& ip, bool include_loopback);
// For the candidates of a received offer: IPv4 by allowedIP (not in an
// IPv6-only test); IPv6 only from version 2 on, without zone, not
// IPv4-mapped, and either ::1 in isolated-loopback operation or global
// unicast inside 2000::/3 but outside 2001::/32, 2002::/16 and fc00::/7.
bool allowedCandidateIP(const Addr& ip, const Options& options);

// --- socket addresses -----------------------------------------------------

// The address of a socket address, ToSockaddr's inverse (the zone of a
// link-local address by interface name).
AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

// --- prediction -----------------------------------------------------------

// An IPv4 address that is global unicast, not private (10/8, 172.16/12,
// 192.168/16), not loopback or link-local, and outside 0.0.0.0/8,
// 198.18.0.0/15 and 100.64.0.0/10: an address a NAT may map to.
bool predictionPublicIP(const Addr& ip);

// "udp4/ADDRESS:PORT/RELATED:RPORT" for a server-reflexive candidate text
// with its base (one NAT mapping of one local socket); nullopt for any
// other candidate or a text that does not parse.
std::optional<std::string> mappedCandidateKey(std::string_view candidate);

// The address predictions aim at: among the remote candidates that are
// server-reflexive, UDP over IPv4, component 1, port 1024 or more and at a
// public address (predictionPublicIP), the one whose address text is
// smallest; nullopt when none is.
std::optional<Addr> predictionTarget(const std::vector<Candidate>& remote);

// Guessed server-reflexive candidates of the other side at the target
// address: first around the hints at that address (the first
// kMaxPredictionHints public ones, offsets 0..kHintOffsets, at most
// kMaxHintPredictions), then around each of its known ports there (offsets
// 1..kPortOffsets), at most kMaxPredictions in all, never at a known
// endpoint or outside ports 1024..65535. Each carries the foundation
// "prediction-" and its base's, priority 1 and its base's related address.
// These foundations are ours, not RFC 8839's: predictions go to the local
// agent only, never into an offer.
std::vector<Candidate> predictedRemoteCandidatesWithHints(const std::vector<Candidate>& remote,
                                                          const std::vector<AddrPort>& hints);

// --- sockets --------------------------------------------------------------
// Network is only declared here (options.h); sockets.h, which the users of
// these include, defines it.

// The operating system's stack with a fresh interface snapshot; a failure
// to read the interfaces is returned as it is.
Result<std::shared_ptr<Network>> platformNetwork();

// Pins the socket to the interface: the socket then sends and receives
// only through it. On Linux the pin is read back, so a kernel that accepted
// the option without pinning is caught.
// Error: "bind ICE UDP interface: %w".
Status bindInterface(int fd, const Addr& local, unsigned index);

// The local addresses that get sockets, in order: the route address to the
// first STUN server, other addresses, loopback last; at most
// kMaxLocalSockets (boundedAddresses). Interfaces and addresses failures
// are returned as they are; nothing left: "no admissible local ICE
// interface".
Result<std::vector<Addr>> candidateAddresses(Network& network, const std::vector<STUNURI>& stun,
                                             const Options& options);

// At most kMaxLocalSockets addresses: in version 1 the first ones; from
// version 2 on first up to kSocketsPerFamilyFirstPass per family (IPv4 and
// the rest), then filled up in order.
std::vector<Addr> boundedAddresses(const std::vector<Addr>& addresses, const Options& options);

// A UDP socket on `ip`: on `fixed_port` when it is not 0 (it must lie in
// 8501..8599: else "fixed ICE local UDP port outside bounded range"), else
// on the first free port of the range from a random start ("ICE local UDP
// range 8501-8599 is busy" when none is). Failures other than a taken port
// are returned as they are.
Result<std::shared_ptr<UDPPath>> listenCandidateUDPWithPort(Network& network, const Addr& ip, uint16_t fixed_port);

}  // namespace brantel::transport::icequic

namespace brantel::transport::icequic::stun {

// The message type field: method and class bits interleaved.
uint16_t MessageType(uint16_t method, Class cls);

// True when the datagram has the shape of a STUN message: the two top bits
// zero, the magic cookie, and a length field that matches its size in
// whole words. QUIC packets always have one of those bits set.
bool IsSTUN(std::span<const uint8_t> datagram);

// FINGERPRINT of a decoded message; false when the message carries none.
bool CheckFingerprint(const Message& m);

// CRC-32 (ISO-HDLC, as zlib computes it).
uint32_t CRC32(std::span<const uint8_t> data);

}  // namespace brantel::transport::icequic::stun
