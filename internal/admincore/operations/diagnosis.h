// Diagnosis: whether a paired Agent is reachable and authentic right now,
// and over which path. One "diagnostic" session, one challenge and its
// echo, timed. It is what the device list with verification, inspect,
// diagnose and soak run, and it records no audit event.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::admincore {

struct SecureSession;

// Pause before a new session after a challenge that failed in a way a new
// session may cure (a reset, an end of stream, a time-out).
inline constexpr std::chrono::milliseconds kDiagnosisRetryInterval{300};

// The outcome of a diagnosis. Verified implies Online and an empty Error;
// while Online is false only Error and CheckedAt are set.
struct Verification {
  std::string PathState;   // the session Info's; empty for an unpooled session
  std::string Transport;   // "relay-wss", "direct-tcp" or "direct-quic"
  std::string PathReason;
  double EndpointRTTMillis = 0;  // whole microseconds / 1000; 0 when the challenge failed
  std::string ParentSessionID;   // set for a pooled logical session
  bool Online = false;           // a session was opened and authenticated
  bool Verified = false;         // the challenge was echoed correctly
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  std::string Error;      // the last failure's text; empty on success
  std::string CheckedAt;  // RFC 3339, UTC, whole seconds

  // No error when Error is empty, else "verification failed: <Error>".
  base::Status ErrorOrNil() const;
};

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
