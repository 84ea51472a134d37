// IP addresses as values: IPv4, IPv6 (with an optional zone) and
// IPv4-mapped IPv6 kept apart, as the address classes of the peer-to-peer
// path need them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantel::transport::icequic {

class Addr {
 public:
  // The invalid (zero) address.
  Addr() = default;
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b, std::string zone = {});
  // Dotted IPv4 ("192.0.2.1") or IPv6 text ("2001:db8::1", "fe80::1%eth0",
  // "::ffff:192.0.2.1"); nullopt for anything else (host names included).
  static std::optional<Addr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address inside ::ffff:0:0/96.
  bool Is4In6() const;
  const std::string& Zone() const { return zone_; }
  // The 16-byte form (IPv4 mapped into ::ffff:0:0/96).
  const std::array<uint8_t, 16>& As16() const { return b_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  // Any valid address other than unspecified, loopback, multicast and
  // link-local, and for IPv4 the limited broadcast; private ranges count.
  // An IPv4-mapped address is judged as its IPv4 address.
  bool IsGlobalUnicast() const;
  // Inside prefix/bits of the same family (IPv4 prefixes for IPv4).
  bool InPrefix(const Addr& prefix, int bits) const;

  // The canonical text (RFC 5952 for IPv6; "::ffff:a.b.c.d" for mapped).
  std::string String() const;

  auto operator<=>(const Addr&) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  auto operator<=>(const AddrPort&) const = default;
};

}  // namespace brantel::transport::icequic
