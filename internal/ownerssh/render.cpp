// The managed OpenSSH file: a host block per current and former name of
// each device whose binding holds, and stub blocks (which only refuse) for
// the names of unavailable devices, of devices without a connection
// profile, and for deleted names.
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/native.h"
#include "internal/state/state.h"

namespace brantel::ownerssh {
namespace {

// The label of the synthetic host names; OpenSSH never resolves them, since
// every block has a proxy command.
constexpr std::string_view kHostLabel = "brantel";

// Looks for carriage return, line feed or NUL. The explicit length of 3 keeps the NUL in the set,
// which a plain literal would drop. Any of these would let a value end its configuration line
// early or start a new one.
bool hasControlCharacter(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Scans left to right and resumes after each hit, so inserted text is never rescanned. For
// example, replacing "%" with "%%" in "a%b" gives "a%%b", not an endless expansion.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != s.npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

// OpenSSH expands %-tokens in proxy commands and control paths.
std::string escapePercent(std::string_view s) { return replaceAll(s, "%", "%%"); }

// Adds a 253-character cap on top of the Owner alias check.
bool validHostKeyAlias(std::string_view alias) {
  return alias.size() <= 253 && adminconfig::validOwnerAlias(alias);
}

// Indents each option by two spaces and puts a blank line before and after the block, so
// consecutive blocks stay apart.
std::string block(std::string_view name, const std::vector<std::string>& options) {
  std::string out = fmt::format("\nHost {}\n", name);
  for (const std::string& line : options) out += "  " + line + "\n";
  out += "\n";
  return out;
}

// Gives the name an invalid host name and turns connection sharing off. Any connection is sent
// through the executable's ssh-name-removed command, with the name as its argument. The command is
// quoted for the shell first and then percent-escaped as a whole, so a literal % in the path
// survives OpenSSH expansion.
std::string stubBlock(std::string_view name, const std::string& executable) {
  return block(name, {fmt::format("HostName removed.{}.invalid", kHostLabel),
                      "ProxyCommand " + escapePercent(shellQuote(executable) + " ssh-name-removed " + shellQuote(name)),
                      "ProxyJump none", "ControlMaster no", "ControlPath none", "StrictHostKeyChecking yes"});
}

// Facts shared by every current and former name of one device.
struct HostFacts {
  std::string instance;
  std::string user;
  std::string hostKeyAlias;
  std::string executable;
  std::string configPath;
  std::string digest;
  std::string controlPath;  // quoted for the file
};

// Every name of a device gets the same ControlPath. Its sessions therefore share one master, which
// ControlPersist keeps for 60 seconds after the last session. Authentication is limited to public
// keys from the agent, and agent forwarding is off.
Result<std::string> hostBlock(std::string_view name, const HostFacts& f) {
  const std::string proxy =
      escapePercent(shellQuote(f.executable) + " ssh-proxy " + shellQuote(f.instance) + " --config " +
                    shellQuote(f.configPath) + " --binding " + shellQuote(f.digest) + " --ssh-alias " +
                    shellQuote(name));
  if (hasControlCharacter(proxy)) return base::Fail("invalid SSH proxy command");
  return block(name, {fmt::format("HostName {}.{}.invalid", f.instance, kHostLabel), "User " + f.user, "Port 22",
                      "HostKeyAlias " + f.hostKeyAlias, "ProxyCommand " + proxy, "ProxyJump none",
                      "StrictHostKeyChecking yes", "BatchMode yes", "PreferredAuthentications publickey",
                      "PasswordAuthentication no", "KbdInteractiveAuthentication no", "IdentityFile none",
                      "IdentityAgent SSH_AUTH_SOCK", "ForwardAgent no", "PermitLocalCommand no",
                      "ControlMaster auto", "ControlPersist 60", "ControlPath " + f.controlPath,
                      "ServerAliveInterval 15", "ServerAliveCountMax 2"});
}

// Uses the first 32 characters of the digest, or all of it if shorter. With managed_dir "/m", the
// path is "/m/cm/" plus 32 characters, 38 in all. The length is checked before escaping and
// quoting add characters, so the limit applies to the real socket path.
Result<std::string> controlPath(const std::string& managed_dir, std::string_view digest) {
  const std::string path = managed_dir + "/cm/" + std::string(digest.substr(0, 32));
  if (path.size() > kMaxControlPathLength) return base::Fail("SSH control socket path is too long");
  return configQuote(escapePercent(path));
}

// Returns "powershell" if any pairing with this device instance has Windows file roots. Missing
// state or no such pairing gives "posix".
std::string remoteShell(const std::optional<state::Data>& data, std::string_view instance) {
  if (!data) return "posix";
  for (const auto& [key, r] : data->Pairings)
    if (r.Peer.DeviceInstanceID == instance && adminconfig::WindowsFileRoots(r.Permissions.FileRoots))
      return "powershell";
  return "posix";
}

}  // namespace

// Each embedded single quote closes the quoting, adds a double-quoted quote and reopens it. So
// it's becomes 'it'"'"'s'.
std::string shellQuote(std::string_view value) { return "'" + replaceAll(value, "'", "'\"'\"'") + "'"; }

Result<std::string> configQuote(std::string_view value) {
  if (hasControlCharacter(value)) return base::Fail("SSH configuration value contains a control character");
  // Backslashes are doubled before quotes are escaped. In the other order, the backslash added
  // before each quote would itself be doubled. For example, a"b becomes "a\"b".
  return "\"" + replaceAll(replaceAll(value, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

Result<Rendered> Render(const std::string& config_path, const std::string& executable, const std::string& managed_dir) {
  if (hasControlCharacter(executable) || hasControlCharacter(config_path) || hasControlCharacter(managed_dir))
    return base::Fail("invalid SSH adapter path");
  auto cfg = adminconfig::Load(config_path);
  if (!cfg) return base::Fail(cfg.error());
  if (auto st = cfg->ValidateSSHAliases(); !st) return base::Fail(st.error());

  Rendered out;
  out.text = std::string(kManagedHeader);
  std::optional<state::Data> data;
  // A state file that fails to load is tolerated. Remote shells then default to posix.
  if (auto loaded = state::Store{cfg->StatePath}.Load()) data = std::move(*loaded);

  std::set<std::string> taken;
  for (const adminconfig::DeviceConnection& c : cfg->Connections) {
    const adminconfig::Config::Names names = cfg->SSHNamesFor(c);
    Entry entry{c.Subject, c.Instance, names.current, c.OwnerUser(), remoteShell(data, c.Instance),
                names.history, false, ""};
    auto binding = Binding(config_path, c.Instance);
    std::optional<Error> failure;
    if (!binding)
      failure = binding.error();
    else if (names.current.empty())
      failure = Error("SSH name is retired; choose a current name");
    // An unavailable device still gets an access entry with its reason. All its names become stub
    // blocks, so they stay defined but refuse to connect.
    if (failure) {
      entry.Reason = failure->Text();
      out.access.Entries.push_back(std::move(entry));
      if (!names.current.empty()) out.text += stubBlock(names.current, executable);
      for (const std::string& name : names.history) out.text += stubBlock(name, executable);
      continue;
    }
    // Only current names of available devices are tracked here. A repeat fails the whole render
    // rather than writing two blocks for one name.
    if (!taken.insert(names.current).second) return base::Fail("native SSH alias collision");
    entry.Available = true;
    out.access.Entries.push_back(std::move(entry));

    // The host key alias falls back to the instance when no Owner host alias is set.
    HostFacts facts{c.Instance, c.OwnerUser(), c.OwnerHostAlias.empty() ? c.Instance : c.OwnerHostAlias,
                    executable, config_path, binding->digest, ""};
    if (!validHostKeyAlias(facts.hostKeyAlias)) return base::Fail("invalid SSH host identity alias");
    auto control = controlPath(managed_dir, binding->digest);
    if (!control) return base::Fail(control.error());
    facts.controlPath = std::move(*control);
    std::vector<std::string> hostNames{names.current};
    hostNames.insert(hostNames.end(), names.history.begin(), names.history.end());
    for (const std::string& name : hostNames) {
      auto text = hostBlock(name, facts);
      if (!text) return base::Fail(text.error());
      out.text += *text;
    }
  }

  // The records' map is ordered by instance text, byte by byte.
  for (const auto& [instance, record] : cfg->NativeSSHAliases) {
    // Deleted names become stubs for every record. Current and former names become stubs only when
    // no connection uses the instance, since connected devices were written above.
    for (const std::string& name : record.Deleted) out.text += stubBlock(name, executable);
    const bool connected = std::any_of(cfg->Connections.begin(), cfg->Connections.end(),
                                       [&](const adminconfig::DeviceConnection& c) { return c.Instance == instance; });
    if (connected) continue;
    if (!record.Current.empty()) out.text += stubBlock(record.Current, executable);
    for (const std::string& name : record.History) out.text += stubBlock(name, executable);
  }
  out.access.ConfigPath = managed_dir + "/config";
  return out;
}

}  // namespace brantel::ownerssh
