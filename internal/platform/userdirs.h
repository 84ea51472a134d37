// The user's directories, the Linux counterparts of the macOS home and
// "Library/Application Support" lookups.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brantel::platform {

// $HOME when set and not empty, else the home directory of the effective
// user in the user database.
// Error: "user home directory is unknown: $HOME is not set and the user
// database has no entry".
base::Result<std::string> HomeDir();

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path (a relative one is ignored, as the XDG rules say), else
// HomeDir() + "/.config".
// Error: HomeDir()'s.
base::Result<std::string> UserConfigDir();

}  // namespace brantel::platform
