/*
 * Lists network interfaces from one getifaddrs walk, whose list holds one record per address.
 * Records are grouped by name into Interface values, whose flags and index come from the first
 * record seen for that name. Each IPv4 or IPv6 record with both an address and a netmask adds one
 * prefix.
 */
#include "internal/platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace brantel::platform {
namespace {

int MaskBits(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(mask[i]);
  return bits;
}

// A linear search by name keeps interfaces in first-seen order; a new entry takes its flags from
// this record only, and later records of the same name never update them.
Interface& Find(std::vector<Interface>& list, const ifaddrs* ifa) {
  for (auto& i : list) {
    if (i.name == ifa->ifa_name) return i;
  }
  Interface& i = list.emplace_back();
  i.name = ifa->ifa_name;
  i.up = (ifa->ifa_flags & IFF_UP) != 0;
  i.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
  i.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  i.pointtopoint = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
  i.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
  i.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
  i.index = if_nametoindex(ifa->ifa_name);
  return i;
}

}  // namespace

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::ErrnoError(errno, "getifaddrs"));
  std::vector<Interface> out;
  for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // Looked up before the address checks, so an interface whose records carry no IPv4 or IPv6
    // address is still listed, with no prefixes.
    Interface& iface = Find(out, ifa);
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    InterfacePrefix p;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      p.is4 = true;
      std::memcpy(p.addr.data(), &a->sin_addr, 4);
      p.bits = MaskBits(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      // is4 stays false and all 16 bytes are used.
      std::memcpy(p.addr.data(), &a->sin6_addr, 16);
      p.bits = MaskBits(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
    } else {
      continue;
    }
    iface.prefixes.push_back(p);
  }
  freeifaddrs(head);
  return out;
}

}  // namespace brantel::platform
