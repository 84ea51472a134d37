// The word parsing of the exec and shell commands and the capture of a
// remote command's output in JSON mode.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/adminconfig/config.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/output.h"

namespace brantel::command {

inline constexpr base::Duration kMaxRemoteLifetime = std::chrono::minutes(30);
inline constexpr base::Duration kMaxExecConnectTimeout = std::chrono::minutes(5);
inline constexpr int64_t kDefaultMaxOutput = 8 << 20;
inline constexpr int64_t kMaxMaxOutput = 64 << 20;

struct ExecOptions {
  std::string device;
  bool json = false;
  bool timing = false;
  std::string configPath;
  base::Duration timeout{0};
  int64_t maxOutput = 0;
  std::vector<std::string> command;

  // The connect time-out of the session: the smaller of --timeout and five
  // minutes.
  base::Duration connectTimeout() const { return std::min(timeout, kMaxExecConnectTimeout); }
};

// exec DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION]
// [--max-output N] -- COMMAND [ARG ...]. Errors: usage / device_required /
// 64; usage / invalid_arguments / 64 (the parser's error, or "exec requires
// a command, a timeout up to 30m, and max output up to 64 MiB").
base::Result<ExecOptions> parseExecArgs(const Args& words);

struct ShellOptions {
  // Device road: the device and its flags.
  std::string device;
  std::string configPath;
  base::Duration connectTimeout{0};
  base::Duration timeout{0};
  // Explicit relay road (device empty): the session flags.
  adminSessionFlags session;

  bool deviceRoad() const { return !device.empty(); }
};

// shell DEVICE [--config PATH] [--connect-timeout DURATION] [--timeout
// DURATION], or shell with the session flags. Errors: usage /
// invalid_arguments / 64 (the parser's error, or the usage line for words
// left over); usage / invalid_duration / 64 "shell requires connect timeout
// up to 5m and lifetime up to 30m" (device road).
base::Result<ShellOptions> parseShellArgs(const Args& words);

// The budget that the two capture writers of one remote command share.
struct sharedLimit {
  std::mutex mu;
  int64_t remaining = 0;
};

// Writes into `target` while the shared budget lasts; a write larger than
// what remains writes nothing and fails with "remote output limit
// exceeded", so output is never cut inside one write.
class limitWriter : public base::Writer {
 public:
  limitWriter(std::shared_ptr<std::string> target, std::shared_ptr<sharedLimit> limit)
      : target_(std::move(target)), limit_(std::move(limit)) {}
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<std::string> target_;
  std::shared_ptr<sharedLimit> limit_;
};

// "remote output limit exceeded".
const base::Error& errOutputLimit();

// The result of one remote command in its JSON envelope.
struct ExecResult {
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  int32_t ExitCode = 0;
  int32_t Signal = 0;
  // Captured output, JSON mode only.
  std::string Stdout;
  std::string Stderr;

  static auto Fields() {
    return std::tuple{codec::Field("session_id", &ExecResult::SessionID),
                      codec::Field("curve", &ExecResult::Curve),
                      codec::Field("profile", &ExecResult::Profile),
                      codec::Field("exit_code", &ExecResult::ExitCode),
                      codec::Field("signal", &ExecResult::Signal),
                      codec::Field("stdout", &ExecResult::Stdout, codec::kOmitEmpty),
                      codec::Field("stderr", &ExecResult::Stderr, codec::kOmitEmpty)};
  }
};

// One "exec" envelope: ok exactly when exit code and signal are both 0, and
// otherwise the error remote / remote_exit "remote command exited with code
// %d signal %d". The write's error as it is.
base::Status writeExecEnvelope(std::ostream& out, const adminconfig::DeviceConnection& device,
                               const ExecResult& result);

// The remote command's input: nothing (an immediate end) when `fd` cannot be
// examined or is a character device (a terminal, the null device), so the
// remote side sees the end at once; otherwise the descriptor (a file or a
// pipe), read until its end.
std::shared_ptr<base::Reader> execInput(int fd);

}  // namespace brantel::command
