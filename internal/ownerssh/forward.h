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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/tunnel_service.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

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

// The listen address (a canonical loopback IP:port, else "listen address
// must be a canonical loopback IP:port") and the target (a canonical
// IP:port, port not 0, neither unspecified nor multicast, else "target must
// be a canonical reachable IP:port"), parsed.
Result<std::pair<base::AddrPort, base::AddrPort>> forwardAddresses(std::string_view listen, std::string_view target);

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

// The Owner forward (see the file comment); Close cancels it and waits for
// its end (always no error), Wait waits and gives the final error; both
// may be called any number of times.
Result<std::shared_ptr<admincore::ManagedTunnel>> startForward(const base::Context& ctx,
                                                               const admincore::Client& client, std::string_view listen,
                                                               std::string_view target,
                                                               std::chrono::nanoseconds duration,
                                                               const ForwardOptions& options);

// The ssh master's 39 arguments (after the program name).
std::vector<std::string> masterArguments(const std::string& control, const std::string& host_alias,
                                         uint16_t inner_port, const base::AddrPort& listen, std::string_view target,
                                         const std::string& user);
// The readiness check's 7 arguments.
std::vector<std::string> checkArguments(const std::string& control, const std::string& user);

// How an Owner forward ended, as its waiter sees it.
struct ForwardEnd {
  bool contextEnded = false;         // the forward's context ended before the master exited
  std::optional<Error> exitError;    // the master's exit, when it was a failure
  std::optional<Error> innerError;   // the inner tunnel's failure, when it had one
  bool ready = false;                // the master had answered the check
  std::string stderrText;            // its captured standard error, trimmed
};
// The forward's own error and its final audit result ("completed" or
// "failed"): a failed inner tunnel is "owner-forward-failed: inner Agent
// tunnel: %w"; a master that failed on its own "owner-forward-failed: %s:
// %w" (its standard error, the exit); a master ended by the context's end
// is no error. A forward that never became ready is "failed" in any case.
std::pair<std::optional<Error>, std::string> endOfForward(const ForwardEnd& end);

// The last 4096 bytes of what the ssh master wrote to standard error.
class forwardErrors final : public base::Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> data) override;
  std::string String() const;  // white space trimmed at both ends

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace brantel::ownerssh
