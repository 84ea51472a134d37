// Word parsing of exec and shell, and the output capture of exec.
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/platform/terminal.h"

#include "internal/admincore/config.h"
#include "internal/command/command_error.h"
#include "internal/command/terminal_cmd_internal.h"

namespace brantel::command {

namespace {

// Returned as the error text when the first word does not name a device.
const char kExecUsage[] =
    "usage: brantel exec DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION] -- COMMAND [ARG ...]";
const char kShellUsage[] = "usage: brantel shell DEVICE [--config PATH] [--connect-timeout DURATION] [--timeout DURATION]";
const char kConfigHelp[] = "local Brantel Desktop device configuration";

// A reader that is at its end from the start.
class EmptyReader final : public base::Reader {
 public:
  // Standard input that is not forwarded: the very first read reports EOF, so the remote command
  // sees empty input.
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF()); }
};

// Usage category with kExitUsage, which the tests check as exit code 64, wrapping the cause's text
// unchanged.
base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

// A first word that names a device: present, not empty, not a flag.
bool namesDevice(const Args& words) { return !words.empty() && !words[0].empty() && words[0][0] != '-'; }

}  // namespace

// A single static instance, so callers can match this error with base::Is.
const base::Error& errOutputLimit() {
  static const base::Error e{"remote output limit exceeded"};
  return e;
}

// All or nothing: a write larger than the remaining budget appends nothing and leaves the budget
// unchanged, so a later smaller write can still fit. The mutex lives in the shared limit, so
// stdout and stderr writers drawing on one budget cannot overspend it together. Example: with a
// budget of 10, "hello" and "oops" fit, "ab" fails, and "!" then fits, leaving 0.
base::Result<size_t> limitWriter::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(limit_->mu);
  if (limit_->remaining < static_cast<int64_t>(data.size())) return base::Fail(errOutputLimit());
  target_->append(reinterpret_cast<const char*>(data.data()), data.size());
  limit_->remaining -= static_cast<int64_t>(data.size());
  return data.size();
}

base::Status writeExecEnvelope(std::ostream& out, const adminconfig::DeviceConnection& device,
                               const ExecResult& result) {
  // Exit code 0 with a nonzero signal is still a failure.
  const bool ok = result.ExitCode == 0 && result.Signal == 0;
  std::optional<machineError> error;
  if (!ok)
    error = machineError{kCategoryRemote, "remote_exit",
                         fmt::format("remote command exited with code {} signal {}", result.ExitCode, result.Signal),
                         false};
  // The error object is present only when the remote command failed.
  return writeMachine(out, kSchema, ok, "exec", machineDevice{device.Subject, device.Instance},
                      codec::ToJSON(result), error);
}

// Stdin is forwarded only when fstat succeeds and the descriptor is not a character device.
// Terminals and /dev/zero therefore give empty input, which avoids blocking or reading without
// end; pipes and regular files are read.
std::shared_ptr<base::Reader> execInput(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return std::make_shared<EmptyReader>();
  return std::make_shared<platform::FdReader>(fd);
}

base::Result<ExecOptions> parseExecArgs(const Args& words) {
  // The device must be the first word, so flags placed before it are rejected as device_required.
  if (!namesDevice(words))
    return base::Fail(cliError(kCategoryUsage, "device_required", kExitUsage, base::Error(kExecUsage)));
  ExecOptions o;
  o.device = words[0];
  base::FlagSet flags("exec");
  flags.BoolVar(&o.json, "json", false, "emit brantel.cli/v1 JSON");
  flags.BoolVar(&o.timing, "timing", false, "write connection stage timings to stderr");
  flags.StringVar(&o.configPath, "config", "", kConfigHelp);
  flags.DurationVar(&o.timeout, "timeout", kMaxRemoteLifetime, "remote command lifetime");
  flags.IntVar(&o.maxOutput, "max-output", kDefaultMaxOutput, "maximum captured stdout plus stderr bytes in JSON mode");
  // Parsing stops at the first non-flag word or at "--", so everything after it, including dashed
  // words, belongs to the remote command.
  if (auto st = flags.Parse(Args(words.begin() + 1, words.end())); !st) return base::Fail(invalidArguments(st.error()));
  o.command = flags.Args();
  // The command must be non-empty, the timeout must lie in (0, kMaxRemoteLifetime], and max output
  // must lie in [1, kMaxMaxOutput]. Every one of these violations shares the same message.
  if (o.command.empty() || o.timeout <= base::Duration::zero() || o.timeout > kMaxRemoteLifetime ||
      o.maxOutput < 1 || o.maxOutput > kMaxMaxOutput)
    return base::Fail(invalidArguments(base::Error("exec requires a command, a timeout up to 30m, and max output up to 64 MiB")));
  return o;
}

// Two mutually exclusive flag sets: a leading device word selects config and timeout flags, and
// otherwise the explicit relay session flags apply. A flag from the other set is undefined and
// fails parsing.
base::Result<ShellOptions> parseShellArgs(const Args& words) {
  ShellOptions o;
  base::FlagSet flags("shell");
  Args rest = words;
  if (namesDevice(words)) {
    o.device = words[0];
    rest.erase(rest.begin());
    flags.StringVar(&o.configPath, "config", "", kConfigHelp);
    flags.DurationVar(&o.connectTimeout, "connect-timeout", admincore::kDefaultConnectTimeout,
                      "connection and authentication timeout");
    flags.DurationVar(&o.timeout, "timeout", kMaxRemoteLifetime, "maximum interactive shell lifetime");
  } else {
    addAdminSessionFlags(flags, &o.session);
  }
  if (auto st = flags.Parse(rest); !st) return base::Fail(invalidArguments(st.error()));
  // shell takes no remote command, so any leftover word is a usage error.
  if (!flags.Args().empty()) return base::Fail(invalidArguments(base::Error(kShellUsage)));
  // Checked only on the device road; explicit relay settings are judged later, when their client
  // is built.
  if (o.deviceRoad() &&
      (o.connectTimeout <= base::Duration::zero() || o.connectTimeout > admincore::kMaxConnectTimeout ||
       o.timeout <= base::Duration::zero() || o.timeout > kMaxRemoteLifetime))
    return base::Fail(cliError(kCategoryUsage, "invalid_duration", kExitUsage,
                               base::Error("shell requires connect timeout up to 5m and lifetime up to 30m")));
  return o;
}

}  // namespace brantel::command
