// Local tunnels to a device on either road: the Agent's own TCP forward
// when the pairing authorizes the exact target (or Owner access is off),
// else the Owner SSH forward: an inner Agent tunnel carries SSH to the
// device's 127.0.0.1:22, and the system OpenSSH client, logged in as the
// device's Owner account, runs a master whose -L forward listens locally
// and reaches the target as the device sees it.
//
// Threads of a running Owner forward: the ssh master's waiter (the one
// place that ends it: cleanup and the final audit record), the inner
// tunnel's watcher and, with a guard, the guard's 1 s ticker; the inner
// tunnel runs its own (see admincore::TunnelService).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/tunnel_service.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::ownerssh {

using base::Error;
using base::Result;
using base::Status;

inline constexpr std::string_view kOwnerTarget = "127.0.0.1:22";
inline constexpr size_t kMaxCapturedError = 4096;
inline constexpr std::chrono::seconds kReadyTimeout{35};
inline constexpr std::chrono::milliseconds kReadyInterval{100};
inline constexpr std::chrono::seconds kGuardInterval{1};

// What the caller gives the Owner forward.
struct ForwardOptions {
  bool Enabled = false;    // Owner access is on for the device
  std::string HostAlias;   // the alias the device's SSH host key is pinned under
  std::string User;        // the Owner account
  std::function<Status()> Guard;  // optional: fails when the forward must stop
  // Optional: told about every forwarded connection of an Agent tunnel
  // (also the Owner forward's inner one) that failed on its own.
  admincore::ForwardFailureFunc ForwardFailure;
};

// The road: forwardAddresses; the device of the client's Agent subject and
// instance among Devices ("device_not_paired: exact Agent identity is
// missing"); the Agent tunnel when the target is one of its exact targets
// or Owner access is off; else the Owner forward when 127.0.0.1:22 is one
// of them; else "owner-unavailable: Agent-approved Owner SSH target
// 127.0.0.1:22 is required".
Result<std::shared_ptr<admincore::ManagedTunnel>> StartTunnel(const base::Context& ctx,
                                                              const admincore::Client& client, std::string_view listen,
                                                              std::string_view target, std::chrono::nanoseconds duration,
                                                              const ForwardOptions& options);

}  // namespace brantel::ownerssh
