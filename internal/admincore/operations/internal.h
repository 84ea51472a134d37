// Package-private parts of the operations: the diagnosis loop with the
// surroundings it is handed, so that tests run it on scripts and fake clocks.
// Used by the package's sources and tests only.
#pragma once

#include <chrono>
#include <functional>

#include "internal/admincore/operations/diagnosis.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::admincore {

struct SecureSession;

// Pause before a new session after a challenge that failed in a way a new
// session may cure (a reset, an end of stream, a time-out).
inline constexpr std::chrono::milliseconds kDiagnosisRetryInterval{300};

// What a diagnosis needs from its surroundings: Diagnose passes its
// client's Open for "diagnostic", its own clocks and waitForRetry; tests pass
// scripts.
struct DiagnosisEnv {
  std::function<base::Result<SecureSession>(const base::Context&)> open;
  base::Clocks clocks{};
  // Waits the duration; true when it passed, false when ctx ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> wait;
};

// The diagnosis loop: never fails as a call, every failure is in the
// record. A failed opening ends it at once (the opening has its own
// retries); a challenge that fails with a retryable error (retryableOpenError)
// is tried again on a new session after kDiagnosisRetryInterval until ctx
// ends; any other challenge failure, a wrong echo among them, ends it. The
// session is closed when ctx ends during the challenge, and always before
// the next attempt or the return.
Verification diagnose(const base::Context& ctx, const DiagnosisEnv& env);

}  // namespace brantel::admincore
