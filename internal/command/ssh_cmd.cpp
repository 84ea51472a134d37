// Native SSH for the user: ssh-config writes the managed OpenSSH
// configuration and lists each device's SSH name.
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "internal/base/flags.h"
#include "internal/command/command_error.h"
#include "internal/command/commands.h"
#include "internal/command/output.h"
#include "internal/command/ssh_support.h"
#include "internal/ownerssh/native.h"
#include "internal/platform/executable.h"
#include "internal/platform/userdirs.h"

namespace brantel::command {
namespace {

const char kSSHConfigUsage[] = "usage: brantel ssh-config --install [--json] [--config PATH]";
base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

}  // namespace

base::Result<std::string> absolutePath(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::ErrnoError(ec.value(), "getwd"));
    joined = (cwd / path).string();
  }
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Result<nativeSSHPaths> nativeSSHSetup(const std::string& config_path) {
  std::string path = config_path;
  if (path.empty()) {
    auto def = adminconfig::DefaultPath();
    if (!def) return base::Fail(def.error());
    path = *def;
  }
  auto abs = absolutePath(path);
  if (!abs) return base::Fail(abs.error());
  auto home = platform::HomeDir();
  if (!home) return base::Fail(home.error());
  auto exe = platform::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return nativeSSHPaths{std::move(*abs), std::move(*home), std::move(*exe)};
}

base::Result<ownerssh::Access> installNativeSSH(const nativeSSHPaths& paths) {
  auto [access, st] = ownerssh::Install(paths.config, paths.executable, paths.home);
  if (!st) return base::Fail(cliError(kCategoryConfiguration, "ssh_setup_failed", kExitConfig, st.error()));
  return access;
}

bool registeredSSHName(const std::string& config_path, std::string_view instance, std::string_view name) {
  auto cfg = adminconfig::Load(config_path);
  if (!cfg) return false;
  auto found = cfg->AliasInstance(name);
  return found && *found == instance;
}

base::Status runSSHConfig(const Args& words) {
  std::string config;
  bool install = false, json = false;
  base::FlagSet flags("ssh-config");
  flags.StringVar(&config, "config", "", "local device configuration");
  flags.BoolVar(&install, "install", false, "install managed native SSH aliases");
  flags.BoolVar(&json, "json", false, "machine-readable alias inventory");
  if (auto st = flags.Parse(words); !st) return base::Fail(invalidArguments(st.error()));
  if (!flags.Args().empty() || !install) return base::Fail(invalidArguments(base::Error(kSSHConfigUsage)));

  auto paths = nativeSSHSetup(config);
  if (!paths) return base::Fail(paths.error());
  auto access = installNativeSSH(*paths);
  if (!access) return base::Fail(access.error());

  if (json) return writeMachine(std::cout, kSchema, true, "ssh-config", std::nullopt, codec::ToJSON(*access), std::nullopt);
  std::string text;
  for (const ownerssh::Entry& e : access->Entries) {
    if (e.Available)
      text += fmt::format("{}\t{}\t{}\n", e.Alias, e.Subject, e.Instance);
    else
      text += fmt::format("unavailable\t{}\t{}\n", e.Subject, e.Reason);
  }
  return WriteText(std::cout, text);
}

}  // namespace brantel::command
