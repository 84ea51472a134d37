// Package-private parts of the TLS client profile: the check run after
// every handshake.
// Used by the package's sources and tests only.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"
#include "internal/securechannel/securechannel.h"

namespace brantel::securechannel {

// The check run after every handshake. Errors, in order:
//   "connection does not meet required profile brantel-v1-x25519mlkem768-ed25519"
//   "peer certificate does not match paired identity"
//   "paired identity is invalid: %w" (Validate at the clock's time)
std::function<Status(const netio::ConnectionState&)> verifyConnection(std::string protocol, identity::Bundle peer,
                                                                      const base::WallClock* clock);

}  // namespace brantel::securechannel
