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

#include "internal/base/error.h"
#include "internal/transport/wss/url.h"

namespace brantel::transport::wss {

// Returns the value of an environment variable, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnvironment();

struct ProxyConfig {
  std::string https_proxy;
  std::string no_proxy;
};
ProxyConfig ProxyConfigFromEnvironment(const EnvLookup& env);

// Where to tunnel through, for an "http" proxy (a proxy value without a
// scheme is taken as http).
struct ProxyTarget {
  std::string host;  // without brackets
  std::string port;  // default 80
  // "Basic ..." when the proxy URL has user information, else empty.
  std::string authorization;
};

// The proxy for a connection to host:port, or nullopt for a direct one.
// A proxy value that does not parse, or one of an unsupported scheme, fails.
base::Result<std::optional<ProxyTarget>> ProxyFor(const ProxyConfig& config, std::string_view host,
                                                  std::string_view port);

// The CONNECT request for host:port through `proxy`.
std::string ConnectRequest(const ProxyTarget& proxy, std::string_view host, std::string_view port);

}  // namespace brantel::transport::wss
