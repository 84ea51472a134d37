/*
 * Resolves the home and configuration directories from the environment first, then from the user
 * database.
 */
#include "internal/platform/userdirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brantel::platform {

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A sysconf answer of zero or less, meaning no set limit, falls back to a 16384-byte buffer.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  // A failed lookup, a missing entry or an empty directory all lead to the one error below.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0')
    return std::string(result->pw_dir);
  return base::Fail("user home directory is unknown: $HOME is not set and the user database has no entry");
}

base::Result<std::string> UserConfigDir() {
  // Only an absolute value counts. An empty or relative XDG_CONFIG_HOME falls back to the home
  // directory plus /.config, for example /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  base::Result<std::string> home = HomeDir();
  if (!home) return home;
  return *home + "/.config";
}

}  // namespace brantel::platform
