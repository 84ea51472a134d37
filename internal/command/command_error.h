// The one error record through which every command reports failure, and the
// process exit code derived from it.
//
// A command error travels inside an ordinary base::Error as its payload: the
// text is the cause's text unchanged and the cause stays attached, so Is()
// still finds time-outs, cancellations and other sentinels behind it.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace brantel::command {

// Category words, each with the exit code it normally goes with.
inline constexpr const char* kCategoryUsage = "usage";                  // 64
inline constexpr const char* kCategoryConfiguration = "configuration";  // 78
inline constexpr const char* kCategoryIdentity = "identity";            // 77
inline constexpr const char* kCategoryAuthorization = "authorization";  // 77
inline constexpr const char* kCategoryTransport = "transport";          // 69
inline constexpr const char* kCategoryTimeout = "timeout";              // 69
inline constexpr const char* kCategoryCanceled = "canceled";            // 69
inline constexpr const char* kCategoryLocal = "local";                  // 69
inline constexpr const char* kCategoryRemote = "remote";                // 70
inline constexpr const char* kCategoryInternal = "internal";            // 70

inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;
inline constexpr int kExitSoftware = 70;
inline constexpr int kExitNoPermission = 77;
inline constexpr int kExitConfig = 78;

struct commandError {
  base::Error err{""};  // the cause; never empty
  std::string category;
  std::string code;
  int exitCode = 1;
  bool retryable = false;
  // The command already wrote everything the user should see.
  bool silent = false;
};

// Wraps a filled-in record into an Error: its text is ce.err's text and
// ce.err stays its cause. Use this when a flag (retryable, silent) is set.
base::Error MakeCommandError(commandError ce);

// A command error with retryable and silent off. Without a cause the cause
// becomes a plain error whose text is the code itself.
base::Error cliError(std::string category, std::string code, int exitCode,
                     std::optional<base::Error> cause = std::nullopt);

// The exit code of the first command error in the chain, else 1.
int ExitCode(const base::Error& err);

// Passes a remote exit status through after the command has written its own
// output: status clamped to 1..255, remote / remote_exit, silent.
base::Error silentExit(int status);

}  // namespace brantel::command
