// The network interfaces of this machine and their addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace brantel::platform {

// One address of an interface with its prefix length. IPv4 addresses are
// kept in their first 4 bytes.
struct InterfacePrefix {
  bool is4 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfacePrefix> prefixes;
  // The other flags that tell interfaces apart.
  bool broadcast = false;
  bool pointtopoint = false;
  bool multicast = false;
  bool running = false;
  // The interface index (if_nametoindex), what a socket is pinned to.
  unsigned index = 0;
};

// Every interface with its IPv4 and IPv6 addresses (getifaddrs). Addresses
// without a netmask are left out.
base::Result<std::vector<Interface>> Interfaces();

}  // namespace brantel::platform
