// Package-private parts of platform: the reading of the kernel's TCP socket
// tables behind TCPPeerOwner, given the tables' text.
// Used by the package's sources and tests only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::platform {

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
