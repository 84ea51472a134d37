/*
 * Finds the user who owns the server end of a local TCP connection by reading the kernel's socket
 * tables. TCPPeerOwner converts the caller's own and peer addresses with fromSockaddr, joins the
 * text of both tables and passes it to tcpPeerOwnerIn, which parses each row with parseEndpoint.
 * Every address is kept as 16 bytes, with IPv4 in the IPv4-mapped form, so rows of either table
 * compare directly with the socket's addresses.
 */
#include "internal/platform/tcpowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/internal.h"

namespace brantel::platform {
namespace {

// Value of the state column that marks a row as a listening socket; it is used only for the
// fallback match.
constexpr std::string_view kListen = "0A";

std::optional<TCPEndpoint> fromSockaddr(const sockaddr_storage& ss) {
  TCPEndpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    // IPv4 becomes ::ffff:a.b.c.d, with the address bytes copied in network order as they stand
    // and the port turned to host order.
    e.addr[10] = 0xff;
    e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// True only when all of s is hexadecimal and fits in 32 bits; an empty string, a trailing
// non-digit or a longer value fails.
bool hexWord(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each group of
// 8 digits is one 32-bit word of the address in the kernel's byte order.
std::optional<TCPEndpoint> parseEndpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  uint32_t port = 0;
  if (!hexWord(text.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  TCPEndpoint e;
  e.port = static_cast<uint16_t>(port);
  if (addr.size() == 8) {
    uint32_t w = 0;
    if (!hexWord(addr, w)) return std::nullopt;
    e.addr[10] = 0xff;
    e.addr[11] = 0xff;
    // The kernel prints each word from its in-memory value, so storing the parsed number in host
    // order gives the original bytes back. On a little-endian machine, 0100007F parses to
    // 0x0100007F and lands as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(e.addr.data() + 12, &w, 4);
    return e;
  }
  if (addr.size() != 32) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t w = 0;
    if (!hexWord(addr.substr(i * 8, 8), w)) return std::nullopt;
    std::memcpy(e.addr.data() + i * 4, &w, 4);
  }
  return e;
}

bool isWildcard(const std::array<uint8_t, 16>& a) {
  static const std::array<uint8_t, 16> any6{};
  static const std::array<uint8_t, 16> any4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return a == any6 || a == any4;
}

base::Result<std::string> readTable(const char* path) {
  std::ifstream in(path);
  if (!in) {
    // A missing table, such as tcp6 on a kernel without IPv6, reads as empty rather than failing.
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError(errno, std::string("open ") + path));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<uid_t> tcpPeerOwnerIn(std::string_view table, const TCPEndpoint& server, const TCPEndpoint& client) {
  std::optional<uid_t> listener;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Only the first eight fields are kept. The header line is skipped because its address fields
    // hold no colon and fail to parse.
    for (std::string w; f.size() < 8 && fields >> w;) f.push_back(w);
    if (f.size() < 8) continue;
    auto local = parseEndpoint(f[1]);
    auto remote = parseEndpoint(f[2]);
    uint32_t uid = 0;
    if (!local || !remote) continue;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) continue;
    // An exact match returns at once, even after a listener was seen. Only the first matching
    // listener is remembered, so the scan goes on in case an accepted socket comes later.
    if (*local == server && *remote == client) return static_cast<uid_t>(uid);
    if (f[3] == kListen && local->port == server.port && (local->addr == server.addr || isWildcard(local->addr)) &&
        !listener)
      listener = static_cast<uid_t>(uid);
  }
  if (listener) return *listener;
  return base::Fail("owner of TCP peer not found");
}

base::Result<uid_t> TCPPeerOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return base::Fail(base::ErrnoError(errno, "getsockname"));
  len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return base::Fail(base::ErrnoError(errno, "getpeername"));
  // The descriptor is the client's socket, so its own address is the client and its peer is the
  // server; any address family other than IPv4 or IPv6 fails here.
  auto client = fromSockaddr(local);
  auto server = fromSockaddr(peer);
  if (!client || !server) return base::Fail("owner of TCP peer not found");
  std::string tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto t = readTable(path);
    if (!t) return base::Fail(t.error());
    tables += *t;
  }
  return tcpPeerOwnerIn(tables, *server, *client);
}

}  // namespace brantel::platform
