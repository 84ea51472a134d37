// What the native SSH commands share: the three paths an installation of
// the managed OpenSSH configuration is made from, the installation with its
// command error, and the check of a registered SSH name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ownerssh/native.h"

namespace brantel::command {

// `path` made absolute against the working directory and cleaned
// lexically. Error: the working directory's lookup ("getwd: ...").
base::Result<std::string> absolutePath(const std::string& path);

struct nativeSSHPaths {
  std::string config;      // the desktop configuration, absolute
  std::string home;        // the home directory
  std::string executable;  // the running executable, absolute
};

// The desktop configuration path (`config_path`, else the default one)
// made absolute, the home directory and the running executable; each
// lookup's error unchanged.
base::Result<nativeSSHPaths> nativeSSHSetup(const std::string& config_path);

// ownerssh::Install with the paths; a failure is configuration /
// ssh_setup_failed / 78.
base::Result<ownerssh::Access> installNativeSSH(const nativeSSHPaths& paths);

// Whether the configuration loads and maps `name` to exactly `instance`
// (as its current or a former name); a load failure gives false.
bool registeredSSHName(const std::string& config_path, std::string_view instance, std::string_view name);

}  // namespace brantel::command
