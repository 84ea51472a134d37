// Package-private parts of the desktop configuration: the check of a
// recorded SSH name.
// Used by the package's sources and tests only.
#pragma once

#include <string_view>

#include "internal/adminconfig/config.h"

namespace brantel::adminconfig {

// A name matching ^[a-z][a-z0-9_-]{0,47}$.
bool ValidSSHAlias(std::string_view name);

}  // namespace brantel::adminconfig
