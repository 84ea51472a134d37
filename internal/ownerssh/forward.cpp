// The road of a local tunnel, and the pieces of the Owner forward that are
// plain values: its addresses, the ssh argument lists and the captured
// standard error.
#include "internal/ownerssh/forward.h"

#include <algorithm>

#include "internal/admincore/local_trust.h"
#include "internal/admincore/operations/operations.h"
#include "internal/ownerssh/internal.h"
#include "internal/tunnel/tunnel.h"

namespace brantel::ownerssh {

// The listen text must first pass canonicalLoopback, so the second ParseAddrPort on it is
// dereferenced without a check. As the test table shows, port 0 is accepted for listen but not for
// target.
Result<std::pair<base::AddrPort, base::AddrPort>> forwardAddresses(std::string_view listen, std::string_view target) {
  if (!tunnel::canonicalLoopback(listen)) return base::Fail("listen address must be a canonical loopback IP:port");
  auto t = base::ParseAddrPort(target);
  if (!t || !tunnel::exactTarget(target) || t->IsUnspecified() || t->IsMulticast())
    return base::Fail("target must be a canonical reachable IP:port");
  return std::pair{*base::ParseAddrPort(listen), *t};
}

Result<std::shared_ptr<admincore::ManagedTunnel>> StartTunnel(const base::Context& ctx,
                                                              const admincore::Client& client, std::string_view listen,
                                                              std::string_view target, std::chrono::nanoseconds duration,
                                                              const ForwardOptions& options) {
  // The addresses are only validated here and the parsed values are dropped; later calls take the
  // raw text.
  if (auto addresses = forwardAddresses(listen, target); !addresses) return base::Fail(addresses.error());
  auto devices = admincore::Devices(client);
  if (!devices) return base::Fail(devices.error());
  const admincore::Config cfg = client.Config();
  // The first device whose Subject and Instance both equal the client config's Agent subject and
  // instance is used.
  auto device = std::find_if(devices->begin(), devices->end(), [&](const admincore::DeviceView& v) {
    return v.Subject == cfg.AgentSubject && v.Instance == cfg.AgentInstance;
  });
  if (device == devices->end()) return base::Fail("device_not_paired: exact Agent identity is missing");
  // This is a plain text comparison, which is why target must already be in canonical form to
  // match an exact target.
  auto allows = [&](std::string_view t) {
    return std::find(device->ExactTargets.begin(), device->ExactTargets.end(), t) != device->ExactTargets.end();
  };
  // When Owner access is off, the Agent tunnel is started even if the target is not among the
  // exact targets, and admincore::StartTunnel decides the outcome.
  if (allows(target) || !options.Enabled) {
    auto agent = admincore::StartTunnel(client, ctx, listen, target, duration, options.ForwardFailure);
    if (!agent) return base::Fail(agent.error());
    // The result is wrapped in shared_ptr so both roads return the same type.
    return std::shared_ptr<admincore::ManagedTunnel>(std::move(*agent));
  }
  // This is reached only with Owner access on and the target not directly allowed, and the Owner
  // forward needs kOwnerTarget among the exact targets.
  if (!allows(kOwnerTarget))
    return base::Fail("owner-unavailable: Agent-approved Owner SSH target 127.0.0.1:22 is required");
  return startForward(ctx, client, listen, target, duration, options);
}

std::vector<std::string> masterArguments(const std::string& control, const std::string& host_alias,
                                         uint16_t inner_port, const base::AddrPort& listen, std::string_view target,
                                         const std::string& user) {
  // ssh -L takes an IPv6 listen address in brackets; the target's text
  // already has them.
  const std::string bind = listen.is4 ? listen.Addr() : "[" + listen.Addr() + "]";
  // "-F /dev/null" keeps any user ssh config out. The list always has 39 entries: the -L value is
  // at index 37 and the destination is last.
  return {"-F",
          "/dev/null",
          "-M",
          "-N",
          "-S",
          control,
          "-o",
          "ControlPersist=no",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "BatchMode=yes",
          "-o",
          "PasswordAuthentication=no",
          "-o",
          "KbdInteractiveAuthentication=no",
          "-o",
          "ForwardAgent=no",
          "-o",
          "HostKeyAlias=" + host_alias,
          "-o",
          "HostName=127.0.0.1",
          "-o",
          "ProxyCommand=none",
          "-o",
          "ProxyJump=none",
          "-o",
          "ConnectTimeout=15",
          "-o",
          "ServerAliveInterval=15",
          "-o",
          "ServerAliveCountMax=2",
          "-o",
          "ExitOnForwardFailure=yes",
          "-p",
          std::to_string(inner_port),
          "-L",
          bind + ":" + std::to_string(listen.port) + ":" + std::string(target),
          user + "@127.0.0.1"};
}

std::vector<std::string> checkArguments(const std::string& control, const std::string& user) {
  return {"-F", "/dev/null", "-S", control, "-O", "check", user + "@127.0.0.1"};
}

// Data is appended under the lock and then the front is cut, so only the last kMaxCapturedError
// bytes stay. The full data.size() is reported so the writer never sees a short write.
Result<size_t> forwardErrors::Write(std::span<const uint8_t> data) {
  std::lock_guard lk(mu_);
  text_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (text_.size() > kMaxCapturedError) text_.erase(0, text_.size() - kMaxCapturedError);
  return data.size();
}

// Whitespace is trimmed at both ends. Empty or all-whitespace text gives "".
std::string forwardErrors::String() const {
  std::lock_guard lk(mu_);
  const char* space = " \t\r\n\v\f";
  const size_t begin = text_.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  // The length runs from the first to the last non-space character inclusive.
  return text_.substr(begin, text_.find_last_not_of(space) - begin + 1);
}

}  // namespace brantel::ownerssh
