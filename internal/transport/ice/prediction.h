// Two aids for getting through NATs: the mapping history, with which the
// coordinated discovery keeps advertising the server-reflexive mappings of
// earlier rounds, and port prediction, with which the Admin adds guessed
// server-reflexive candidates of the Agent next to its known public ports.
// Neither ever fails: what cannot be used is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/transport/ice/addr.h"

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

// A valid address with port 1024 or more that passes predictionPublicIP.
bool IsPublicPredictionEndpoint(const AddrPort& endpoint);

// Port prediction limits: hints kept, offsets around each hint, predictions
// from hints, offsets around each known public port, predictions in all.
inline constexpr size_t kMaxPredictionHints = 4;
inline constexpr int kHintOffsets = 4;
inline constexpr size_t kMaxHintPredictions = 16;
inline constexpr int kPortOffsets = 128;
inline constexpr size_t kMaxPredictions = 256;

}  // namespace brantel::transport::icequic
