// Helpers of the session opening steps. Internal to the session package.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace brantel::session {

// The SHA-256 of the concatenation of the parts.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brantel::session
