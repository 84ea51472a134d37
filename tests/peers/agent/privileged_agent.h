// The test Agent's side of privileged actions: it reads the one request,
// checks it on its own, runs a helper program in place of the service
// manager and answers once, with switches for the faults the Admin must
// refuse or report.
//
// The helper is run as `HELPER ACTION UNIT LIMIT` (the limit in decimal),
// with no input; its exit code (128 plus the signal number when a signal
// ended it), standard output and standard error are the answer. Output
// beyond 49152 bytes in all is cut (standard output first) and the answer
// says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/netio/conn.h"
#include "internal/privileged/privileged.h"

namespace brantel::testagent {

// What the Agent does wrong or differently on purpose. The defaults are a
// correct Agent.
struct PrivilegedFaults {
  std::optional<std::string> refuse_code;  // answer OK false with this code, running nothing
  std::optional<int32_t> exit_code;        // report this exit code instead of the helper's
  std::optional<size_t> stdout_size;       // send this many bytes of "o" as standard output
  std::optional<size_t> stderr_size;       // ... of "e" as standard error (no cut)
  std::optional<std::string> stderr_text;  // send exactly this as standard error
  std::optional<uint16_t> response_version;
  std::optional<std::string> response_request_id;
  bool silent = false;  // read the request, never answer
  std::function<void(std::string_view)> on_silent;  // told when silence begins ("request")
};

struct PrivilegedConfig {
  std::string helper;  // without one, every valid request fails with "helper_unavailable"
  PrivilegedFaults faults;
};

// What the Agent saw.
struct PrivilegedReport {
  privileged::Request request;
  bool ran_helper = false;
  std::string code;   // the code it answered with (empty for success)
  std::string error;  // empty when the exchange went through
};

// The program's switches: --privileged-helper PATH, --privileged-refuse
// CODE, --privileged-exit-code N, --privileged-stdout-size N,
// --privileged-stderr-size N, --privileged-stderr TEXT, --privileged-response-version N,
// --privileged-request-id ID, --privileged-silent.
void AddPrivilegedFlags(base::FlagSet& flags, PrivilegedConfig* config);

// Serves one privileged action on an opened session's stream.
PrivilegedReport ServePrivileged(const base::Context& ctx, netio::Conn& stream, const PrivilegedConfig& config);

}  // namespace brantel::testagent
