// Helpers of the session opening steps. Internal to the session package.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brantel::session {

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brantel::session
