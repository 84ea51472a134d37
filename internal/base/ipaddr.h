// Canonical text of IP addresses, and IP:port parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantel::base {

// The RFC 5952 text of an IPv6 address: lowercase hexadecimal groups
// without leading zeros, the first longest run of two or more zero groups
// written "::", and an IPv4-mapped address (::ffff:0:0/96) with its last
// 32 bits dotted. (glibc's inet_ntop also writes the deprecated
// IPv4-compatible form "::a.b.c.d", which is not canonical.)
std::string FormatIPv6(const std::array<std::uint8_t, 16>& addr);

// An IP address and a port as "IPv4:port" or "[IPv6]:port" (an IPv6 zone
// after "%" allowed), parsed the way Go's netip.ParseAddrPort does: an IPv6
// address must be bracketed and an IPv4 one must not; an IPv4 field with a
// leading zero is refused; the port is decimal up to 65535 (leading zeros
// allowed). String() prints the canonical text, so a text is canonical
// exactly when it prints back byte for byte.
struct AddrPort {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  bool is4 = false;
  std::string zone;
  std::uint16_t port = 0;

  std::string Addr() const;    // the address alone, IPv6 without brackets
  std::string String() const;  // "1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5"
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8
};

std::optional<AddrPort> ParseAddrPort(std::string_view text);

}  // namespace brantel::base
