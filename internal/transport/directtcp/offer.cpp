/*
 * Parses and checks the address in a direct TCP offer, checks the offer's identity binding and
 * expiry, and decides whether the address is on a local link. Address is the common gate: Validate
 * and both on-link functions call it first. Every address failure gives the single kErrAddress
 * text. The on-link test compares the parsed address with the prefixes of interfaces that are up,
 * as reported by the platform layer.
 */
#include "internal/transport/directtcp/offer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace brantel::transport::directtcp {
namespace {

bool ParsePort(std::string_view s, uint16_t& port) {
  // At most five digits keeps v below 100000, so it cannot overflow before the range check; "+80"
  // fails the digit test, and leading zeros are accepted.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  port = uint16_t(v);
  return true;
}

bool IsPrivateOrLoopback(const IPPort& a) {
  const auto& b = a.ip;
  if (a.is4) {
    // For 172.16/12 the high nibble of the second byte must be 1: 31 gives 0x1f & 0xf0 = 0x10 and
    // passes, while 32 gives 0x20 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127;
  }
  // Matches fc00::/7: 0xfd & 0xfe and 0xfc & 0xfe both give 0xfc.
  if ((b[0] & 0xfe) == 0xfc) return true;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback;
}

bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

bool Contains(const platform::InterfacePrefix& p, const IPPort& a) {
  if (p.is4 != a.is4) return false;
  int width = a.is4 ? 32 : 128;
  if (p.bits < 0 || p.bits > width) return false;
  // For a /12 prefix, full = 1 and rest = 4, so one byte is compared whole and the next under mask
  // 0xf0.
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(p.addr.data(), a.ip.data(), size_t(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (p.addr[size_t(full)] & mask) == (a.ip[size_t(full)] & mask);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<IPPort> Address(std::string_view text) {
  auto fail = [] { return base::Fail(std::string(kErrAddress)); };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // "[::1]" with nothing after ']' and "[::1]443" with no colon after ']' both fail here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return fail();  // brackets only around IPv6
  } else {
    // rfind takes the last colon as the port separator; a host that still contains a colon, such
    // as "::1:443", is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail();  // IPv6 needs brackets
  }
  IPPort out;
  if (!ParsePort(port, out.port) || out.port == 0) return fail();
  if (host.find('%') != std::string_view::npos) return fail();  // no zones
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), out.ip.data()) == 1) {
    out.is4 = true;
  } else if (inet_pton(AF_INET6, h.c_str(), out.ip.data()) == 1) {
    // IPv4-mapped IPv6 addresses are refused even when the IPv4 part is private.
    if (IsMapped(out.ip)) return fail();
  } else {
    return fail();
  }
  if (!IsPrivateOrLoopback(out)) return fail();
  return out;
}

Status Offer::Validate(std::string_view expected_agent_instance, std::string_view expected_admin_instance,
                       std::chrono::system_clock::time_point now) const {
  // The address error is passed through as it stands, so it wins over every later fault.
  if (auto a = directtcp::Address(Address); !a) return base::Fail(a.error());
  bool ok = Generation.size() == 32;
  // IsHex accepts both cases, unlike request identifiers; the loop keeps running but
  // short-circuits once ok is false.
  for (char c : Generation) ok = ok && IsHex(c);
  ok = ok && AgentInstance == expected_agent_instance && AdminInstance == expected_admin_instance;
  int64_t unix_now = UnixSeconds(now);
  // now is floored to whole seconds, so 400 ms past second S still counts as S and the offer may
  // expire at S+1 through S+120.
  ok = ok && unix_now < ExpiresUnix && ExpiresUnix <= unix_now + 120;
  if (!ok) return base::Fail(std::string(kErrOffer));
  return base::Ok();
}

bool onLinkIn(std::string_view address, const std::vector<platform::Interface>& interfaces) {
  auto a = Address(address);
  if (!a) return false;
  for (const auto& iface : interfaces) {
    if (!iface.up) continue;
    for (const auto& p : iface.prefixes) {
      if (Contains(p, *a)) return true;
    }
  }
  return false;
}

bool OnLink(std::string_view address) {
  // A bad address returns before the interface list is queried; onLinkIn then parses it again.
  if (!Address(address)) return false;
  auto list = platform::Interfaces();
  if (!list) return false;
  return onLinkIn(address, *list);
}

}  // namespace brantel::transport::directtcp
