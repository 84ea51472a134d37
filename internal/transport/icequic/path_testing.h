// Helpers for the tests of the ICE agent and peer over real sockets.
#pragma once

#include <poll.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/transport/icequic/candidate.h"
#include "internal/transport/icequic/path.h"

namespace brantel::transport::icequic {

// A context that ends after `d` (its cancel runs at exit).
inline base::Context TestTimeout(std::chrono::milliseconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// The next datagram on the path and its source, waiting about a second of
// real time at most.
inline std::optional<std::pair<std::vector<uint8_t>, AddrPort>> ReceiveWithin(DatagramPath& p) {
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 100; ++i) {
    AddrPort from;
    auto n = p.ReadFrom(buf, from);
    if (!n) return std::nullopt;
    if (*n) {
      buf.resize(**n);
      return std::make_pair(buf, from);
    }
    pollfd fd{p.Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  return std::nullopt;
}

// A host candidate at the endpoint.
inline Candidate HostCandidate(const AddrPort& at, uint32_t priority = CandidatePriority(CandidateType::kHost, 65535)) {
  Candidate c;
  c.foundation = "1";
  c.priority = priority;
  c.address = at.addr;
  c.port = at.port;
  return c;
}

}  // namespace brantel::transport::icequic
