// Package-private parts of the session pool: the path machine's reading of
// an Agent's offer, the default jitter, and the parent queries that the
// relay and the direct roads share. Used by the package's sources and tests
// only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/session/diagnostic/diagnostic.h"

namespace brantel::admincore {

struct SecureSession;

// --- the path machine (path_machine.h) -------------------------------------

// The answer offers a path better than the relay: a direct-TCP offer or an
// ICE version.
bool HasOptionalPath(const session::DiagnosticResponse& answer);
bool OffersICEv3(const session::DiagnosticResponse& answer);
// An offer lives two minutes at most while the back-off reaches five: a
// stored offer that has expired can only be asked for again.
bool OfferExpired(const session::DiagnosticResponse& answer, base::WallClock::TimePoint now);

// --- the pool (pool.h) ------------------------------------------------------

// The default jitter: a pseudo-random generator seeded once per process
// (the back-off only needs spreading, not secrecy).
std::chrono::nanoseconds uniformJitter(std::chrono::nanoseconds limit);

// Asks the Agent on `s` (bounded by 15 s, the carrier closed if ctx ends):
// with `path` the capabilities and the direct-TCP offer, else the
// capabilities only.
base::Result<session::DiagnosticResponse> queryParent(const base::Context& ctx, SecureSession& s, bool path);

// The Agent accepts multiplexed logical streams.
bool hasMultiplex(const std::vector<std::string>& capabilities);

}  // namespace brantel::admincore
