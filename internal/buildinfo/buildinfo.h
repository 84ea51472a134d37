// What build of the executable is running: values fixed when it was built,
// and the version report that shows them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::buildinfo {

struct Info {
  std::string Component;
  std::string Version;    // release version
  std::string Commit;     // 12 hexadecimal digits, "-dirty" for a modified tree, or "unknown"
  std::string BuiltAt;    // RFC 3339, UTC, "Z"
  std::string Toolchain;  // compiler that built this executable, e.g. "gcc12.2.0"
  std::string OS;         // target operating system, e.g. "linux"
  std::string Arch;       // target architecture, e.g. "amd64"
};

Info Current(std::string_view component);

// One line of key=value fields, or with `json` one bare JSON record
// (HTML escaping off), each followed by a newline. Returns the write's error.
base::Status Write(std::ostream& out, std::string_view component, bool json);

}  // namespace brantel::buildinfo
