/*
 * Prints IPv6 addresses in canonical text and parses IP:port text into AddrPort; CanonicalAddrPort
 * joins the two by parsing a text and comparing its printed form with the input. IPv4 fields and
 * ports are parsed by hand with strict digit rules. An IPv6 body goes to inet_pton only after its
 * brackets and zone are stripped, and printing uses FormatIPv6 rather than inet_ntop.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "internal/base/internal.h"

namespace brantel::base {

std::string FormatIPv6(const std::array<std::uint8_t, 16>& a) {
  char buf[64];
  // Mapped means bytes 0 to 9 are zero and bytes 10 and 11 are 0xff; only then are the last four
  // bytes dotted.
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  // The strict ">" against a starting length of 1 keeps the first of equal runs. In
  // 2001:db8:0:0:1:0:0:1 both zero runs have length 2, so the second is never chosen, giving
  // "2001:db8::1:0:0:1".
  int best = -1, best_len = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // After "::", out ends with ':', so the separator check below adds no third colon. For "::1",
    // best is 0, out becomes "::", and then "1" is appended directly.
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

namespace {

// Dotted decimal, four fields of 0 to 255 without leading zeros.
bool parseIPv4(std::string_view s, std::uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checking inside the digit loop refuses "256" and also keeps a long digit string from
      // overflowing value.
      if (value > 255) return false;
      ++i;
    }
    const size_t len = i - start;
    // A lone "0" is allowed, but "01" or "000" is refused.
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<std::uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text after the fourth field, such as a fifth ".1", makes the address invalid.
  return i == s.size();
}

// Leading zeros are accepted ("022" gives 22); the in-loop limit stops overflow on long input, and
// a sign or empty text is refused.
bool parsePort(std::string_view s, std::uint16_t* out) {
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  *out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay in host.
  // For "::1:22" the host "::1" has no brackets and then fails as IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  AddrPort ap;
  if (!parsePort(text.substr(colon + 1), &ap.port)) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      ap.zone = std::string(host.substr(pct + 1));
      if (ap.zone.empty()) return std::nullopt;
      host = host.substr(0, pct);
    }
    const std::string h(host);
    if (h.find(':') == std::string::npos || ::inet_pton(AF_INET6, h.c_str(), ap.ip.data()) != 1) return std::nullopt;
    return ap;
  }
  if (!parseIPv4(host, ap.ip.data())) return std::nullopt;
  ap.is4 = true;
  return ap;
}

std::string AddrPort::Addr() const {
  if (is4) {
    char buf[INET_ADDRSTRLEN];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
  }
  std::string out = FormatIPv6(ip);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string AddrPort::String() const {
  const std::string port_text = std::to_string(port);
  return is4 ? Addr() + ":" + port_text : "[" + Addr() + "]:" + port_text;
}

bool AddrPort::IsLoopback() const {
  if (is4) return ip[0] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

bool AddrPort::IsUnspecified() const {
  // For IPv4 only the first four bytes are compared; the rest of ip is not consulted.
  const size_t n = is4 ? 4 : 16;
  return std::all_of(ip.begin(), ip.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// 0xe0 masked by 0xf0 selects first octets 224 to 239.
bool AddrPort::IsMulticast() const { return is4 ? (ip[0] & 0xf0) == 0xe0 : ip[0] == 0xff; }

bool CanonicalAddrPort(std::string_view text) {
  auto ap = ParseAddrPort(text);
  return ap && ap->String() == text;
}

}  // namespace brantel::base
