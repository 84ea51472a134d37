// Canonical text of IP addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brantel::base {

// The RFC 5952 text of an IPv6 address: lowercase hexadecimal groups
// without leading zeros, the first longest run of two or more zero groups
// written "::", and an IPv4-mapped address (::ffff:0:0/96) with its last
// 32 bits dotted. (glibc's inet_ntop also writes the deprecated
// IPv4-compatible form "::a.b.c.d", which is not canonical.)
std::string FormatIPv6(const std::array<std::uint8_t, 16>& addr);

}  // namespace brantel::base
