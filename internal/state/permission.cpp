// Checks of the permission record.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "internal/base/ipaddr.h"
#include "internal/state/state.h"
#include "internal/state/state_internal.h"

namespace brantel::state {

using base::Fail;

namespace {

// Upper bounds on the number of entries in each list; the two lengths below are in bytes.
constexpr std::size_t kMaxFileRoots = 16;
constexpr std::size_t kMaxTCPTargets = 64;
constexpr std::size_t kMaxPrivilegedActions = 16;
constexpr std::size_t kMaxFileRootLength = 4096;
constexpr std::size_t kMaxPrivilegedActionLength = 64;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Absolute, not "/" itself, and already in its lexically cleaned form: no
// empty, "." or ".." element and no trailing "/".
bool ValidFileRoot(std::string_view root) {
  // Scanning starts after the leading slash: "/srv/data" passes, while "/srv/" ends with an empty
  // last element and "/srv//x" has an empty middle one.
  if (root.empty() || root.size() > kMaxFileRootLength || root[0] != '/' || root == "/") return false;
  std::size_t start = 1;
  while (true) {
    std::size_t end = root.find('/', start);
    std::string_view elem = root.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Any byte except CR and LF is allowed, up to 64 bytes.
bool ValidPrivilegedAction(std::string_view action) {
  return !action.empty() && action.size() <= kMaxPrivilegedActionLength && !HasLineBreak(action);
}

// Decimal 1 to 65535, no sign, no leading zero.
bool CanonicalPort(std::string_view port) {
  // Five digits at most keeps the value well inside unsigned; "65536" passes the digit loop but
  // fails the range, and the leading-zero test refuses "0" and "080".
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace internal {

bool canonicalTCPTarget(std::string_view target) {
  if (HasLineBreak(target)) return false;
  std::string_view host, port;
  if (!target.empty() && target[0] == '[') {
    const std::size_t close = target.find("]:");
    if (close == std::string_view::npos) return false;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    std::array<std::uint8_t, 16> addr{};
    const std::string h(host);
    if (::inet_pton(AF_INET6, h.c_str(), addr.data()) != 1) return false;
    // The IPv6 text must equal its base::FormatIPv6 rendering, so only one spelling of each
    // address is accepted.
    if (base::FormatIPv6(addr) != host) return false;
  } else {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    std::array<std::uint8_t, 4> addr{};
    const std::string h(host);
    if (::inet_pton(AF_INET, h.c_str(), addr.data()) != 1) return false;
    char buf[INET_ADDRSTRLEN];
    // Likewise, the IPv4 text must survive an inet_pton and inet_ntop round trip unchanged.
    if (::inet_ntop(AF_INET, addr.data(), buf, sizeof buf) == nullptr || host != buf) return false;
  }
  return CanonicalPort(port);
}

}  // namespace internal

// Checks the counts first, then the order, then each entry. Since every list is sorted, a
// duplicate can only sit next to its twin, so comparing each entry with the previous one finds all
// duplicates. Empty lists pass.
base::Status ValidatePermissions(const Permission& p) {
  if (p.FileRoots.size() > kMaxFileRoots || p.TCPTargets.size() > kMaxTCPTargets ||
      p.PrivilegedActions.size() > kMaxPrivilegedActions)
    return Fail("permission list exceeds limit");
  // std::string compares bytes as unsigned values: the byte-wise order.
  if (!std::is_sorted(p.FileRoots.begin(), p.FileRoots.end()) ||
      !std::is_sorted(p.TCPTargets.begin(), p.TCPTargets.end()) ||
      !std::is_sorted(p.PrivilegedActions.begin(), p.PrivilegedActions.end()))
    return Fail("permission lists must be sorted");
  for (std::size_t i = 0; i < p.FileRoots.size(); ++i)
    if (!ValidFileRoot(p.FileRoots[i]) || (i > 0 && p.FileRoots[i] == p.FileRoots[i - 1]))
      return Fail("invalid file transfer root");
  for (std::size_t i = 0; i < p.TCPTargets.size(); ++i)
    if (!internal::canonicalTCPTarget(p.TCPTargets[i]) || (i > 0 && p.TCPTargets[i] == p.TCPTargets[i - 1]))
      return Fail("invalid exact TCP target");
  for (std::size_t i = 0; i < p.PrivilegedActions.size(); ++i)
    if (!ValidPrivilegedAction(p.PrivilegedActions[i]) ||
        (i > 0 && p.PrivilegedActions[i] == p.PrivilegedActions[i - 1]))
      return Fail("invalid privileged action permission");
  return base::Ok();
}

}  // namespace brantel::state
