// The path of the running executable.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace brantel::platform {

// The absolute path of the running program, from /proc/self/exe (symbolic
// links resolved; the kernel's " (deleted)" mark of a removed file dropped).
// Error: "find executable: <OS error>".
base::Result<std::string> ExecutablePath();

}  // namespace brantel::platform
