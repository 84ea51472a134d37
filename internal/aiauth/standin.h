// TEMPORARY: stands in for the shared user directory lookup until it lands;
// remove then.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/base/error.h"

namespace brantel::aiauth::standin {

inline base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace brantel::aiauth::standin
