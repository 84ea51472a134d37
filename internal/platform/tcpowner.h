// The owner of the socket at the other end of a local TCP connection, so a
// client can refuse to talk to a listener another user has bound to a port
// it expected its own service on. The Linux side reads the kernel's socket
// tables (/proc/net/tcp and /proc/net/tcp6); a macOS side would ask
// libproc.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::platform {

// The user owning the server side of the connected TCP socket `fd` (the
// accepted socket, which keeps its listener's owner, or failing that the
// listener on the connection's server address and port).
// Errors: the OS errors of getsockname/getpeername and of reading the
// tables; "owner of TCP peer not found" when no table holds it.
base::Result<uid_t> TCPPeerOwner(int fd);

// One endpoint as the tables hold it: 16 address bytes (IPv4 as
// ::ffff:a.b.c.d) and the port.
struct TCPEndpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const TCPEndpoint&) const = default;
};

// The owner that a table's text gives for the server `server` of a
// connection from `client`: the entry of that exact connection, else a
// listener on the server's address (or the wildcard) and port.
base::Result<uid_t> tcpPeerOwnerIn(std::string_view table, const TCPEndpoint& server, const TCPEndpoint& client);

}  // namespace brantel::platform
