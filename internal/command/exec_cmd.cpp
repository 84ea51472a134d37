// exec: one remote command on a device, its output and exit status passed
// through, raw or captured into one JSON envelope.
#include <iostream>

#include "internal/admincore/operations/operations.h"
#include "internal/admincore/trace.h"
#include "internal/base/stagetrace.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/session_error_internal.h"
#include "internal/command/terminal_cmd_internal.h"
#include "internal/platform/terminal.h"

namespace brantel::command {

// Runs one remote command on a configured device that must offer the "shell" capability. In raw
// mode the command's output goes straight to fds 1 and 2; with --json it is captured under a byte
// budget and printed as one envelope. A nonzero remote exit or a signal makes the command fail
// without an extra message.
base::Status runExec(const Args& words) {
  base::StageSpan settings("settings");
  auto opts = parseExecArgs(words);
  if (!opts) return base::Fail(opts.error());
  auto device = configuredClient(opts->device, opts->configPath, opts->connectTimeout());
  if (!device) return base::Fail(device.error());
  settings.End();
  base::StageSpan capability("capability-check");
  if (auto st = requireDeviceCapability(device->client, device->connection, "shell"); !st) return st;
  capability.End();

  // --timeout bounds the whole exec; the connect timeout was applied separately when the client
  // was configured.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), opts->timeout);
  if (opts->timing) ctx = admincore::WithConnectionTrace(ctx, printConnectionTiming);

  std::shared_ptr<base::Writer> out = std::make_shared<platform::FdWriter>(1);
  std::shared_ptr<base::Writer> err = std::make_shared<platform::FdWriter>(2);
  auto captured_out = std::make_shared<std::string>(), captured_err = std::make_shared<std::string>();
  // Both captured streams draw on one shared budget of --max-output bytes, so their combined size
  // is what is limited.
  if (opts->json) {
    auto limit = std::make_shared<sharedLimit>();
    limit->remaining = opts->maxOutput;
    out = std::make_shared<limitWriter>(captured_out, limit);
    err = std::make_shared<limitWriter>(captured_err, limit);
  }

  const auto start = std::chrono::steady_clock::now();
  // Standard input is forwarded only when fd 0 is a pipe or file, as execInput decides.
  auto outcome = admincore::Exec(device->client, ctx, opts->command, execInput(0), out, err);
  if (opts->timing) printConnectionTiming("operation-total", std::chrono::steady_clock::now() - start);
  cancel();
  // A session failure returns its classified error, and nothing captured is printed.
  if (!outcome) return base::Fail(classifySessionError(outcome.error()));

  const auto& [status, info] = *outcome;
  if (opts->json) {
    ExecResult r{info.SessionID, info.Curve, info.Profile, status.Code, status.Signal, *captured_out, *captured_err};
    // The envelope is written for a failing remote command as well, before the exit status is
    // passed on.
    if (auto st = writeExecEnvelope(std::cout, device->connection, r); !st) return st;
  }
  // The remote exit code becomes this command's failure without a further message.
  if (status.Code != 0 || status.Signal != 0) return base::Fail(silentExit(status.Code));
  return base::Ok();
}

}  // namespace brantel::command
