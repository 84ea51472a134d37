// Package-private parts of Owner SSH: the Owner forward itself, its
// addresses, ssh argument lists, captured standard error and the judging of
// its end; the device binding at a given time, the rendering of the managed
// file and the quoting it uses.
// Used by the package's sources and tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/ipaddr.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/native.h"

namespace brantel::ownerssh {

// --- the forward ------------------------------------------------------------

// The listen address (a canonical loopback IP:port, else "listen address
// must be a canonical loopback IP:port") and the target (a canonical
// IP:port, port not 0, neither unspecified nor multicast, else "target must
// be a canonical reachable IP:port"), parsed.
Result<std::pair<base::AddrPort, base::AddrPort>> forwardAddresses(std::string_view listen, std::string_view target);

// The Owner forward (see the file comment of forward.h); Close cancels it and waits for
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

// --- native SSH -------------------------------------------------------------

// The same as Binding at `now_unix` (Unix seconds).
Result<BindingResult> bindingAt(const std::string& config_path, std::string_view instance, int64_t now_unix);

// The managed file's text and its inventory, for the managed directory
// `managed_dir` (which is not touched). Failures of single devices make them
// unavailable; the rendering as a whole fails with: "invalid SSH adapter
// path"; Load's or ValidateSSHAliases' error; "native SSH alias
// collision"; "invalid SSH host identity alias"; "invalid SSH proxy
// command"; "SSH control socket path is too long"; configQuote's error.
struct Rendered {
  std::string text;
  Access access;
};
Result<Rendered> Render(const std::string& config_path, const std::string& executable, const std::string& managed_dir);

// The value as one double-quoted OpenSSH configuration word, backslashes
// and double quotes escaped. Error: "SSH configuration value contains a
// control character" (carriage return, line feed, NUL).
Result<std::string> configQuote(std::string_view value);
// The value as one single-quoted word of the POSIX shell.
std::string shellQuote(std::string_view value);

}  // namespace brantel::ownerssh
