// Reader of the AI-authorization switch that the companion desktop
// application keeps in the desktop device configuration file.
//
// Three answers: enforcement on (true), enforcement off (false, no error),
// or the policy cannot be read (false with the error). Callers block on the
// first and the last. Every call reads and checks the file afresh; nothing
// is cached, so the functions are safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::aiauth {

inline constexpr std::size_t kPolicyFileLimit = 1048576;
inline constexpr std::size_t kEndpointFileLimit = 4096;

// The "ai_authorization" member.
struct Settings {
  bool Enabled = false;
  int64_t DefaultHours = 0;  // read and type-checked only

  static auto Fields() {
    return std::tuple{codec::Field("enabled", &Settings::Enabled),
                      codec::Field("default_hours", &Settings::DefaultHours)};
  }
};

// "brantel/desktop/config.json" in the user configuration directory, or the
// failure to find that directory.
base::Result<std::string> DefaultConfigPath();

// EnforcementAt of the default path; a failure to find it is an error.
base::Result<bool> EnforcementEnabled();

// A missing file is enforcement off; any failure of reading or checking is
// an error; otherwise the "enabled" value.
base::Result<bool> EnforcementAt(const std::string& path);

}  // namespace brantel::aiauth
