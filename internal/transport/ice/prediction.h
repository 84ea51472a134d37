// Two aids for getting through NATs: the mapping history, with which the
// coordinated discovery keeps advertising the server-reflexive mappings of
// earlier rounds, and port prediction, with which the Admin adds guessed
// server-reflexive candidates of the Agent next to its known public ports.
// Neither ever fails: what cannot be used is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/transport/ice/addr.h"
#include "internal/transport/ice/candidate.h"

namespace brantel::transport::icequic {

// How long and how many observed server-reflexive mappings are kept.
inline constexpr std::chrono::seconds kMappingTTL{32};
inline constexpr size_t kMappingHistorySize = 8;

// One server-reflexive mapping as it was advertised, keyed by
// mappedCandidateKey, and when (steady clock).
struct mappingObservation {
  std::string key;
  std::string candidate;
  std::chrono::steady_clock::time_point seen;
};

// The server-reflexive mappings of one socket set, newest first; shared by
// the rounds of one discovery.
class mappingHistory {
 public:
  // Records the server-reflexive candidates among `candidates` as seen at
  // `now` and returns `candidates` followed by the recently observed
  // mappings they lack (newest first), up to kMappingHistorySize candidates
  // in all. Observations kMappingTTL old or older, or seen after `now`,
  // are forgotten first.
  std::vector<std::string> observeAndMerge(const std::vector<std::string>& candidates,
                                           std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::vector<mappingObservation> observations_;  // under mu_, newest first
};

// An IPv4 address that is global unicast, not private (10/8, 172.16/12,
// 192.168/16), not loopback or link-local, and outside 0.0.0.0/8,
// 198.18.0.0/15 and 100.64.0.0/10: an address a NAT may map to.
bool predictionPublicIP(const Addr& ip);
// A valid address with port 1024 or more that passes predictionPublicIP.
bool IsPublicPredictionEndpoint(const AddrPort& endpoint);

// "udp4/ADDRESS:PORT/RELATED:RPORT" for a server-reflexive candidate text
// with its base (one NAT mapping of one local socket); nullopt for any
// other candidate or a text that does not parse.
std::optional<std::string> mappedCandidateKey(std::string_view candidate);

// Port prediction limits: hints kept, offsets around each hint, predictions
// from hints, offsets around each known public port, predictions in all.
inline constexpr size_t kMaxPredictionHints = 4;
inline constexpr int kHintOffsets = 4;
inline constexpr size_t kMaxHintPredictions = 16;
inline constexpr int kPortOffsets = 128;
inline constexpr size_t kMaxPredictions = 256;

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

}  // namespace brantel::transport::icequic
