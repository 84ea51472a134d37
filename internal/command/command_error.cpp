/*
 * Builds command errors that carry a commandError record as their payload, keeps the cause
 * attached, and reads the exit code back from an error chain.
 */
#include "internal/command/command_error.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/command/internal.h"

namespace brantel::command {

base::Error MakeCommandError(commandError ce) {
  base::Error cause = ce.err;
  std::string text = cause.Text();
  // The cause is attached as well as copied into the payload, so Is() checks still reach it.
  return base::Error::WithPayload(std::move(text), std::move(ce), &cause);
}

base::Error cliError(std::string category, std::string code, int exitCode,
                     std::optional<base::Error> cause) {
  commandError ce;
  // With no cause, the code word becomes the error text.
  ce.err = cause ? *cause : base::Error(code);
  ce.category = std::move(category);
  ce.code = std::move(code);
  ce.exitCode = exitCode;
  return MakeCommandError(std::move(ce));
}

const commandError* FindCommandError(const base::Error& err) {
  return base::As<commandError>(err);
}

int ExitCode(const base::Error& err) {
  if (const commandError* ce = FindCommandError(err)) return ce->exitCode;
  // Errors with no command record exit with status 1.
  return 1;
}

base::Error silentExit(int status) {
  // For example, 0 becomes 1 and 300 becomes 255.
  status = std::clamp(status, 1, 255);
  commandError ce;
  ce.err = base::Error(fmt::format("command exited with status {}", status));
  ce.category = kCategoryRemote;
  ce.code = "remote_exit";
  ce.exitCode = status;
  ce.silent = true;
  return MakeCommandError(std::move(ce));
}

}  // namespace brantel::command
