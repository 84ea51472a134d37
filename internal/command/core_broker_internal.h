// Starting and steering the Core broker from a command process.
#pragma once

#include <functional>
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
// A socket file that does not answer is removed (and a broker started)
// only when no live process holds the broker lock beside it; otherwise it
// is reported and left alone. With a launcher set (SetCoreBrokerLauncher),
// its answer instead; an empty path without error means no broker is
// used: the process opens its sessions itself.
base::Result<std::string> ensureCoreBroker();

// What ensureCoreBroker answers with in place of starting a broker from
// this executable. An in-process test program, which cannot serve as a
// broker itself, sets NoCoreBroker before any command runs; an empty
// function restores the default.
using CoreBrokerLauncher = std::function<base::Result<std::string>()>;
void SetCoreBrokerLauncher(CoreBrokerLauncher launcher);
// The launcher of a process that opens its sessions itself: an empty path.
base::Result<std::string> NoCoreBroker();

// What the launcher finds at the broker socket before it starts a broker.
enum class BrokerSocketState { kReady, kAbsent, kStale };

// Probes the socket (`probe` connects and says whether that succeeded);
// when that fails but something is at the path (not following links), it
// probes once more before calling the file stale: a broker that was just
// starting may have put its socket in place after the first probe, and a
// broker's socket appears only once it accepts.
BrokerSocketState examineBrokerSocket(const std::string& socket, const std::function<bool()>& probe);

}  // namespace brantel::command
