// The HTTPS proxy chosen by the standard environment variables, with the
// usual rules: HTTPS_PROXY (or https_proxy) names the proxy, NO_PROXY (or
// no_proxy) lists hosts, domains, IP addresses and networks reached
// directly, and loopback destinations ("localhost", 127.0.0.0/8, ::1) are
// never proxied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brantel::transport::wss {

// Returns the value of an environment variable, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

}  // namespace brantel::transport::wss
