/*
 * Stores every address in 16 bytes: IPv4 is written after the ::ffff:0:0/96 prefix and tagged k4,
 * while IPv6 keeps its bytes as given plus an optional zone and is tagged k6, so a mapped IPv6
 * address and the IPv4 address it carries stay distinct by kind. Parse chooses the family by the
 * presence of a colon. The class predicates switch on kind and read bytes 12..15 for IPv4.
 * IsGlobalUnicast reuses those predicates after turning a mapped address into IPv4.
 */
#include "internal/transport/ice/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/ipaddr.h"

namespace brantel::transport::icequic {

namespace {
// The twelve leading bytes of ::ffff:0:0/96; From4 writes them and Is4In6 compares against them.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::k4;
  std::memcpy(a.b_.data(), kMappedPrefix.data(), 12);
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b, std::string zone) {
  Addr a;
  a.kind_ = Kind::k6;
  a.b_ = b;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    // inet_pton accepts exactly four dotted decimal parts, no leading zeros.
    std::array<uint8_t, 4> b;
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return From4(b);
  }
  std::string zone;
  // Everything after the first '%' is the zone, and inet_pton is given the text without it;
  // "fe80::1%" with nothing after the sign is refused rather than read as zoneless.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  std::array<uint8_t, 16> b;
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return From16(b, std::move(zone));
}

bool Addr::Is4In6() const {
  return kind_ == Kind::k6 && std::memcmp(b_.data(), kMappedPrefix.data(), 12) == 0;
}

bool Addr::IsUnspecified() const {
  // IPv4 reads only bytes 12..15, since From4 fixes the prefix bytes.
  if (kind_ == Kind::k4) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  if (kind_ == Kind::k6) return b_ == std::array<uint8_t, 16>{};
  return false;
}

bool Addr::IsLoopback() const {
  if (kind_ == Kind::k4) return b_[12] == 127;
  if (kind_ == Kind::k6) return b_ == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

bool Addr::IsMulticast() const {
  if (kind_ == Kind::k4) return (b_[12] & 0xF0) == 0xE0;
  if (kind_ == Kind::k6) return b_[0] == 0xFF;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (kind_ == Kind::k4) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10: the first byte is 0xFE and the top two bits of the second are 10, so fe80 and febf
  // match but fec0 does not.
  if (kind_ == Kind::k6) return b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  if (kind_ == Kind::k4) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The low nibble of the second byte is scope 2, as in ff02::1.
  if (kind_ == Kind::k6) return b_[0] == 0xFF && (b_[1] & 0x0F) == 0x02;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr ip = *this;
  if (Is4In6()) ip = From4({b_[12], b_[13], b_[14], b_[15]});
  // Bytes 12..15 of this address hold the IPv4 bytes both for k4 and for a mapped address, so the
  // broadcast test works for both.
  if (ip.Is4() && (ip.IsUnspecified() || (b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255)))
    return false;
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast() &&
         !ip.IsLinkLocalMulticast();
}

bool Addr::InPrefix(const Addr& prefix, int bits) const {
  if (!IsValid() || kind_ != prefix.kind_) return false;
  // IPv4 prefix bits start at bit 96, where the IPv4 bytes begin.
  const int offset = kind_ == Kind::k4 ? 96 : 0;
  for (int i = 0; i < bits; ++i) {
    const int bit = offset + i;
    // Bits are taken most significant first within each byte.
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((b_[bit / 8] & m) != (prefix.b_[bit / 8] & m)) return false;
  }
  return true;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (kind_ == Kind::k4) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
    return buf;
  }
  if (kind_ == Kind::k6) {
    // RFC 5952 text; inet_ntop would write the deprecated compatible form
    // "::a.b.c.d" for addresses in ::/96.
    std::string out = base::FormatIPv6(b_);
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  return "invalid IP";
}

}  // namespace brantel::transport::icequic
