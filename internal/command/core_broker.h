// Starting and steering the Core broker from a command process.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brantel::command {

inline constexpr std::string_view kErrNoExecutablePath = "cannot find executable path";
inline constexpr std::string_view kErrBrokerSocketUnavailable =
    "Core broker socket is unavailable; restart its owning process or remove the private socket only after "
    "confirming the process has stopped";
inline constexpr std::string_view kErrBrokerNotReady = "Core broker did not become ready; see its private core.log";
inline constexpr std::string_view kCoreUsage = "usage: brantel core start|status|stop (or internal core serve SOCKET)";

// The socket of a running broker for this executable, started on demand
// (the same executable as "core serve SOCKET" in a session of its own, its
// output appended to "core.log" beside the socket, up to 3 s to answer).
// An empty path without error means no broker is used: an executable whose
// path ends in ".test" (an in-process test program) opens its sessions
// itself. A socket file that does not answer is reported, never removed.
base::Result<std::string> ensureCoreBroker();

}  // namespace brantel::command
