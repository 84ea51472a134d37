// The Agent's offer of a direct TCP listener on the local network, and the
// checks that make it safe to dial.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/platform/interfaces.h"

namespace brantel::transport::directtcp {

using base::Result;
using base::Status;

// Canonical CBOR map without a version key.
struct Offer {
  std::string Address;        // "IP:port", IPv6 in brackets
  std::string AgentInstance;  // the Agent's device instance identifier
  std::string AdminInstance;  // the Admin instance the offer is for
  int64_t ExpiresUnix = 0;    // Unix seconds after which the offer is void
  std::string Generation;     // 32 hexadecimal characters

  static auto Fields() {
    return std::tuple{codec::Field(1, "Address", &Offer::Address),
                      codec::Field(2, "AgentInstance", &Offer::AgentInstance),
                      codec::Field(3, "AdminInstance", &Offer::AdminInstance),
                      codec::Field(4, "ExpiresUnix", &Offer::ExpiresUnix),
                      codec::Field(5, "Generation", &Offer::Generation)};
  }

  // In order: the address check (its error unwrapped), then the generation,
  // both instances and the expiry window (now < ExpiresUnix <= now + 120 s).
  Status Validate(std::string_view expected_agent_instance, std::string_view expected_admin_instance,
                  std::chrono::system_clock::time_point now) const;

  bool operator==(const Offer&) const = default;
};

// A checked direct-TCP address.
struct IPPort {
  bool is4 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
};

inline constexpr std::string_view kErrAddress =
    "direct TCP requires a literal private or loopback IP and a nonzero port";
inline constexpr std::string_view kErrOffer =
    "direct TCP offer has invalid identity binding, generation or expiry";

// Accepts only a literal IP and nonzero port, without IPv6 zone, not
// IPv4-mapped, private or loopback.
Result<IPPort> Address(std::string_view text);

// True when some interface that is up has a prefix containing the address.
bool OnLink(std::string_view address);
// The same decision over a given interface list.
bool onLinkIn(std::string_view address, const std::vector<platform::Interface>& interfaces);

}  // namespace brantel::transport::directtcp
