// shell: an interactive shell on a device, or on the paired Agent of the
// explicit relay flags.
#include <fmt/format.h>

#include <functional>
#include <iostream>

#include "internal/admincore/operations/operations.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/session_error_internal.h"
#include "internal/command/terminal_cmd_internal.h"
#include "internal/platform/signals.h"
#include "internal/session/session.h"
#include "internal/terminal/client.h"

namespace brantel::command {

// There are two roads. On the device road, the configured client for the named device must offer
// the "shell" capability. Otherwise a client is built from the explicit relay session flags. Both
// roads fill the same optional client, so Shell runs the same way on either.
base::Status runShell(const Args& words) {
  auto opts = parseShellArgs(words);
  if (!opts) return base::Fail(opts.error());
  std::optional<admincore::Client> client;
  if (opts->deviceRoad()) {
    auto device = configuredClient(opts->device, opts->configPath, opts->connectTimeout);
    if (!device) return base::Fail(device.error());
    if (auto st = requireDeviceCapability(device->client, device->connection, "shell"); !st) return st;
    client.emplace(std::move(device->client));
  } else {
    auto c = opts->session.client();
    if (!c) return base::Fail(c.error());
    client.emplace(std::move(*c));
  }

  // The shell ends on SIGINT, SIGHUP or SIGTERM, and on the device road at
  // its lifetime.
  auto [signalled, stop_signals] = platform::NotifyContext(base::Background());
  base::Context ctx = signalled;
  base::CancelFunc cancel = [] {};
  if (opts->deviceRoad()) std::tie(ctx, cancel) = base::WithTimeout(signalled, opts->timeout);

  // It runs once the session is verified, and writes the session ID, curve and profile to stderr,
  // flushed at once.
  const std::function<void(const session::Info&)> verified = [](const session::Info& info) {
    std::cerr << fmt::format("verified session={} curve={} profile={}\n", info.SessionID, info.Curve, info.Profile)
              << std::flush;
  };
  auto result = admincore::Shell(*client, ctx, verified, terminal::ClientOptions{});
  // Both are released before the result is examined, on success and on failure alike.
  cancel();
  stop_signals();
  if (!result) return base::Fail(classifySessionError(result.error()));
  const terminal::ExitStatus& status = result->Status;
  // A non-zero code or a signal is returned as a silent exit carrying the remote code, so the
  // entry point prints nothing more and exits with that code.
  if (status.Code != 0 || status.Signal != 0) return base::Fail(silentExit(status.Code));
  return base::Ok();
}

}  // namespace brantel::command
