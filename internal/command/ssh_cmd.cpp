// SSH to a device's own server as its Owner account. ssh takes the native
// road (the managed OpenSSH configuration and the device's SSH name) when
// no option changes the defaults, else the direct road (an Agent tunnel to
// the device's 127.0.0.1:22 and the system client pointed at it).
// ssh-config writes the managed configuration and lists the SSH names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "internal/admincore/operations/operations.h"
#include "internal/base/defer.h"
#include "internal/base/flags.h"
#include "internal/base/ipaddr.h"
#include "internal/base/quote.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/output.h"
#include "internal/command/session_error_internal.h"
#include "internal/command/ssh_support_internal.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/native.h"
#include "internal/platform/executable.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"
#include "internal/platform/userdirs.h"

namespace brantel::command {
namespace {

// Both usage texts are used as the error of a usage failure.
const char kSSHConfigUsage[] = "usage: brantel ssh-config --install [--json] [--config PATH]";
const char kSSHUsage[] =
    "usage: brantel ssh DEVICE [--host-key-alias KNOWN_HOST] [--user root] [--timeout 30m] [-- REMOTE_COMMAND]";
// This is the default for --connect-timeout; the native road is taken only while the option keeps
// this value.
constexpr base::Duration kNativeConnectTimeout = std::chrono::seconds(30);
// This is both the default and the upper bound of --timeout, so "--timeout 30m" still counts as
// the default.
constexpr base::Duration kMaxSSHLifetime = std::chrono::minutes(30);

// Every usage error exits with the usage code and keeps the parser's message as its cause.
base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

// The 253-character cap is added on top of the configuration's alias rule. It is checked both for
// --host-key-alias and for the alias chosen in runDirectSSH.
bool validHostKeyAlias(std::string_view alias) { return alias.size() <= 253 && adminconfig::validOwnerAlias(alias); }

// ^[A-Za-z_][A-Za-z0-9_-]{0,31}$: stricter than the configuration's rule.
bool validSSHUser(std::string_view user) {
  // At most 32 characters: one leading letter or '_' and up to 31 more. For example, "root" and
  // "_svc-1" pass, while "9user" and "-oX" fail on their first character.
  if (user.empty() || user.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(user[0])) return false;
  for (char c : user.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// The durations stay zero until parseSSHArgs sets them through the flag defaults.
struct SSHOptions {
  std::string device;
  std::string hostKeyAlias;
  std::string user;
  std::string configPath;
  base::Duration connectTimeout{0};
  base::Duration timeout{0};
  std::vector<std::string> remote;  // the remote command's words, if any

  // A remote command does not affect the road. Any option moved off its default, such as --timeout
  // 29m or --user root, selects the direct road.
  bool native() const {
    return user.empty() && hostKeyAlias.empty() && timeout == kMaxSSHLifetime &&
           connectTimeout == kNativeConnectTimeout && configPath.empty();
  }
};

base::Result<SSHOptions> parseSSHArgs(const Args& words) {
  // The device must be the first word, so "ssh --user root dev" is rejected as device_required
  // rather than parsed.
  if (words.empty() || words[0].empty() || words[0][0] == '-')
    return base::Fail(cliError(kCategoryUsage, "device_required", kExitUsage, base::Error(kSSHUsage)));
  SSHOptions o;
  o.device = words[0];
  Args flagWords(words.begin() + 1, words.end());
  // The first "--" splits the words: everything after it, including any later "--", is the remote
  // command. For "dev --user root -- ls -l", the flags are {--user, root} and the remote command
  // is {ls, -l}.
  if (auto dashes = std::find(flagWords.begin(), flagWords.end(), "--"); dashes != flagWords.end()) {
    o.remote.assign(dashes + 1, flagWords.end());
    flagWords.erase(dashes, flagWords.end());
  }
  base::FlagSet flags("ssh");
  flags.StringVar(&o.hostKeyAlias, "host-key-alias", "", "existing trusted OpenSSH known_hosts name or IP");
  flags.StringVar(&o.user, "user", "", "remote SSH user (defaults to the device Owner account)");
  flags.StringVar(&o.configPath, "config", "", "local Brantel device configuration");
  flags.DurationVar(&o.connectTimeout, "connect-timeout", kNativeConnectTimeout, "Brantel connection timeout");
  flags.DurationVar(&o.timeout, "timeout", kMaxSSHLifetime, "maximum SSH session lifetime");
  if (auto st = flags.Parse(flagWords); !st) return base::Fail(invalidArguments(st.error()));
  // Leftover positional words are rejected. Both durations must lie in (0, maximum], and a given
  // alias or user must pass its check.
  if (!flags.Args().empty() || (!o.hostKeyAlias.empty() && !validHostKeyAlias(o.hostKeyAlias)) ||
      (!o.user.empty() && !validSSHUser(o.user)) || o.connectTimeout <= base::Duration::zero() ||
      o.connectTimeout > admincore::kMaxConnectTimeout || o.timeout <= base::Duration::zero() ||
      o.timeout > kMaxSSHLifetime)
    return base::Fail(invalidArguments(base::Error(kSSHUsage)));
  return o;
}

// The remote command's words go after "--", so that a word beginning with
// "-" reaches the remote side instead of becoming a local ssh option (one
// such as -oProxyCommand=... would run a local command).
void appendRemote(std::vector<std::string>& args, const std::vector<std::string>& remote) {
  // Without remote words nothing is appended, and ssh opens an interactive session.
  if (remote.empty()) return;
  args.push_back("--");
  args.insert(args.end(), remote.begin(), remote.end());
}

// How the system client ended, as this command's result.
base::Status sshExit(const platform::ExitStatus& status) {
  if (status.Code == 0) return base::Ok();
  // A positive exit code is passed on silently. Any other non-zero code becomes 1.
  return base::Fail(silentExit(status.Code > 0 ? status.Code : 1));
}

// `path` made absolute against the working directory and cleaned
// lexically. Error: the working directory's lookup ("getwd: ...").
base::Result<std::string> absolutePath(const std::string& path) {
  std::string joined = path;
  // An empty path also goes through the join. With cwd "/home/u", "" gives "/home/u/" and then
  // "/home/u", while "a/../b/" gives "/home/u/b".
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::ErrnoError(ec.value(), "getwd"));
    joined = (cwd / path).string();
  }
  // The cleaning is purely lexical, so symbolic links are not resolved. The trailing slash that
  // lexically_normal can leave is dropped, except for the root "/".
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct NativeSSHPaths {
  std::string config;      // the desktop configuration, absolute
  std::string home;        // the home directory
  std::string executable;  // the running executable, absolute
};

// The desktop configuration path (`config_path`, else the default one)
// made absolute, the home directory and the running executable; each
// lookup's error unchanged.
base::Result<NativeSSHPaths> nativeSSHSetup(const std::string& config_path) {
  std::string path = config_path;
  // An empty path selects the default configuration path.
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
  return NativeSSHPaths{std::move(*abs), std::move(*home), std::move(*exe)};
}

// ownerssh::Install with the paths; a failure is configuration /
// ssh_setup_failed / 78.
base::Result<ownerssh::Access> installNativeSSH(const NativeSSHPaths& paths) {
  // Install returns the access listing together with a status; only the status decides success.
  auto [access, st] = ownerssh::Install(paths.config, paths.executable, paths.home);
  if (!st) return base::Fail(cliError(kCategoryConfiguration, "ssh_setup_failed", kExitConfig, st.error()));
  return access;
}

// native() guarantees configPath is empty, so the default configuration is used. The connect
// timeout here equals the value the options hold.
base::Status runNativeSSH(const SSHOptions& o) {
  auto path = adminconfig::DefaultPath();
  if (!path) return base::Fail(path.error());
  auto paths = nativeSSHSetup(*path);
  if (!paths) return base::Fail(paths.error());
  auto device = configuredClient(o.device, paths->config, kNativeConnectTimeout);
  if (!device) return base::Fail(device.error());
  const std::string instance = device->connection.Instance;
  // The device's binding is checked before the managed configuration is rewritten, so a refused
  // device leaves it untouched.
  if (auto bound = ownerssh::Binding(paths->config, instance); !bound)
    return base::Fail(cliError(kCategoryIdentity, "ssh_access_denied", kExitNoPermission, bound.error()));
  auto access = installNativeSSH(*paths);
  if (!access) return base::Fail(access.error());
  // The device is matched by instance name. A missing entry, or one without an SSH name, ends the
  // command with a plain error.
  auto entry = std::find_if(access->Entries.begin(), access->Entries.end(),
                            [&](const ownerssh::Entry& e) { return e.Instance == instance; });
  if (entry == access->Entries.end() || entry->Alias.empty()) return base::Fail("device has no current SSH name");

  platform::Command ssh;
  ssh.Program = "ssh";
  ssh.SearchPath = true;
  // ssh reads only the managed configuration and connects by the device's SSH name, so the host
  // block for that name decides how it connects.
  ssh.Args = {"-F", access->ConfigPath, entry->Alias};
  appendRemote(ssh.Args, o.remote);
  // Standard input is inherited so that an interactive session can read from the terminal.
  ssh.Stdin = platform::Stdio::Inherit();
  auto process = platform::Process::Start(ssh);
  if (!process) return base::Fail(base::Wrap("start ssh", process.error()));
  auto status = process->Wait();
  if (!status) return base::Fail(status.error());
  return sshExit(*status);
}

base::Status runDirectSSH(const SSHOptions& o) {
  auto device = configuredClient(o.device, o.configPath, o.connectTimeout);
  if (!device) return base::Fail(device.error());
  const adminconfig::DeviceConnection& connection = device->connection;
  // Without --user, the session logs in as the device's Owner account.
  const std::string user = o.user.empty() ? connection.OwnerUser() : o.user;
  // The configuration is loaded again to check the Owner switch. A load failure here is a
  // configuration error, not the client lookup's error.
  auto desktop = adminconfig::Load(o.configPath);
  if (!desktop) return base::Fail(cliError(kCategoryConfiguration, "config_unavailable", kExitConfig, desktop.error()));
  if (!desktop->OwnerEnabled(connection))
    return base::Fail(
        cliError(kCategoryAuthorization, "owner_disabled", kExitNoPermission,
                 base::Error("Owner access for Rereradori/CLI is disabled for this device in Desktop Settings")));
  std::string alias = o.hostKeyAlias;
  // The alias is chosen in this order: --host-key-alias, then the device's configured Owner host
  // alias, then its instance name.
  if (alias.empty()) alias = connection.OwnerHostAlias.empty() ? connection.Instance : connection.OwnerHostAlias;
  if (!validHostKeyAlias(alias))
    return base::Fail(cliError(kCategoryConfiguration, "invalid_host_alias", kExitConfig,
                               base::Error("invalid SSH host identity alias")));
  // The device must offer tcp-forward to the Owner target before a tunnel is attempted.
  if (auto st = requireDeviceCapability(device->client, connection, "tcp-forward", ownerssh::kOwnerTarget); !st)
    return st;

  auto [signalled, stopSignals] = platform::NotifyContext(base::Background());
  auto [ctx, cancel] = base::WithTimeout(signalled, o.timeout);
  // Ending is declared before the tunnel and closer, so it is destroyed after them. The tunnel is
  // closed first, and then the context is cancelled and signal delivery stops, on every return
  // path.
  struct Ending {
    base::CancelFunc& cancel;
    base::CancelFunc& stopSignals;
    ~Ending() {
      cancel();
      stopSignals();
    }
  } ending{cancel, stopSignals};

  // Port 0 lets the local listener take a free port. The real port is read back from the tunnel's
  // listen address.
  auto tunnel = admincore::StartTunnel(device->client, ctx, "127.0.0.1:0", ownerssh::kOwnerTarget, o.timeout);
  if (!tunnel) return base::Fail(classifySessionError(tunnel.error()));
  base::Defer closer([&t = *tunnel] { (void)t->Close(); });
  auto listen = base::ParseAddrPort((*tunnel)->Info().Listen);
  if (!listen)
    return base::Fail(cliError(kCategoryInternal, "tunnel_address_invalid", kExitSoftware,
                               base::Error("invalid tunnel listen address")));

  platform::Command ssh;
  ssh.Program = "ssh";
  ssh.SearchPath = true;
  // "-F /dev/null" ignores the user's own configuration. HostKeyAlias makes strict checking look
  // up the device's known_hosts name instead of 127.0.0.1. Disabling proxy, jump and control paths
  // makes ssh connect straight to the tunnel port.
  ssh.Args = {"-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=" + alias,
              "-o", "HostName=127.0.0.1", "-o", "ProxyCommand=none", "-o", "ProxyJump=none",
              "-o", "ControlPath=none", "-o", "ConnectTimeout=15", "-p", std::to_string(listen->port)};
  // With a remote command, BatchMode stops ssh from prompting, so an unattended command fails
  // instead of waiting for input.
  if (!o.remote.empty()) ssh.Args.insert(ssh.Args.end(), {"-o", "BatchMode=yes"});
  ssh.Args.push_back(user + "@127.0.0.1");
  appendRemote(ssh.Args, o.remote);
  ssh.Stdin = platform::Stdio::Inherit();
  auto process = platform::Process::Start(ssh);
  if (!process)
    return base::Fail(cliError(kCategoryLocal, "ssh_client_unavailable", kExitUnavailable,
                               base::Wrap("start local SSH client", process.error())));
  // The wait takes ctx, so it is bound to the --timeout lifetime and to the signals.
  auto status = process->Wait(ctx);
  // ssh has closed its connection; the forward finishes on its own, as
  // on the proxy road, and is cut only if that takes too long.
  (void)(*tunnel)->Drain(kForwardDrain);
  // The drain runs before this check, so the forward is drained even when waiting for ssh failed.
  if (!status) return base::Fail(status.error());
  return sshExit(*status);
}

}  // namespace

base::Status runSSH(const Args& words) {
  auto opts = parseSSHArgs(words);
  if (!opts) return base::Fail(opts.error());
  // The road is chosen only after all options have been validated.
  return opts->native() ? runNativeSSH(*opts) : runDirectSSH(*opts);
}

bool registeredSSHName(const std::string& config_path, std::string_view instance, std::string_view name) {
  auto cfg = adminconfig::Load(config_path);
  // An unreadable configuration counts as not registered.
  if (!cfg) return false;
  auto found = cfg->AliasInstance(name);
  // The name counts only when it resolves to exactly this instance. A name that now points at
  // another device gives false.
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
  // --install is mandatory: without it, the command only prints usage and fails.
  if (!flags.Args().empty() || !install) return base::Fail(invalidArguments(base::Error(kSSHConfigUsage)));

  // An empty --config falls back to the default path inside nativeSSHSetup.
  auto paths = nativeSSHSetup(config);
  if (!paths) return base::Fail(paths.error());
  auto access = installNativeSSH(*paths);
  if (!access) return base::Fail(access.error());

  // JSON output writes the whole access listing in place of the text table.
  if (json) return writeMachine(std::cout, kSchema, true, "ssh-config", std::nullopt, codec::ToJSON(*access), std::nullopt);
  // Subjects and instances came from the Agents' artifacts: escaped, so
  // that they keep to their column and line.
  using base::EscapeControls;
  std::string text;
  for (const ownerssh::Entry& e : access->Entries) {
    // An available entry is written as name, subject and instance. Any other entry is written as
    // "unavailable" with its subject and reason. All fields are tab-separated, one entry per line.
    if (e.Available)
      text += fmt::format("{}\t{}\t{}\n", e.Alias, EscapeControls(e.Subject), EscapeControls(e.Instance));
    else
      text += fmt::format("unavailable\t{}\t{}\n", EscapeControls(e.Subject), EscapeControls(e.Reason));
  }
  // The text goes out in a single write once every entry has been formatted.
  return WriteText(std::cout, text);
}

}  // namespace brantel::command
