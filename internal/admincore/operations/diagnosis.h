// Diagnosis: whether a paired Agent is reachable and authentic right now,
// and over which path. One "diagnostic" session, one challenge and its
// echo, timed. It is what the device list with verification, inspect,
// diagnose and soak run, and it records no audit event.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brantel::admincore {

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

}  // namespace brantel::admincore
