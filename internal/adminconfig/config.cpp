/*
 * Loads the local device configuration, validates it, and turns a device selector into the
 * settings for one connection. Load checks the file's type, permission bits and size twice: once
 * with stat and once more on the opened file through ReadPrivateFile. It then decodes the JSON
 * leniently and runs Config::Validate. Validate checks the global settings, then each profile in
 * turn: connection fields first, then identity uniqueness, then relay and route fields. Resolve
 * trims the selector and requires exactly one matching profile. It copies that profile's fields,
 * together with the global fields, into an admincore::Config.
 */
#include "internal/adminconfig/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/aiauth/policy.h"
#include "internal/base/privatefile.h"
#include "internal/base/quote.h"
#include "internal/transport/wss/url.h"

namespace brantel::adminconfig {

namespace {

// One message for both the stat check and a ReadPrivateFile refusal, so callers see the same error
// whichever check failed.
const char kUnsafeFile[] = "local Brantel device configuration has unsafe permissions, type, or size";

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// A relay URL the desktop application may name: scheme wss (any case), a
// host, no user information, an empty query and an empty fragment.
bool strictRelayURL(const std::string& text) {
  auto url = transport::wss::ParseURL(text);
  if (!url) return false;
  return url->scheme == "wss" && !url->host.empty() && !url->has_user && url->query.empty() &&
         url->fragment.empty();
}

// An empty OwnerSSHUser passes, since OwnerUser turns it into "root". Subject and Instance must
// each be non-empty and within kMaxIdentityLength.
Status validateConnection(const DeviceConnection& c) {
  if (auto s = admincore::ValidateTransportMode(c.TransportMode); !s) return s;
  if (!ValidOwnerUser(c.OwnerUser())) return base::Fail("device profile contains an invalid Owner SSH user");
  if (c.Subject.empty() || c.Subject.size() > kMaxIdentityLength || c.Instance.empty() ||
      c.Instance.size() > kMaxIdentityLength)
    return base::Fail("device profile requires a bounded paired identity");
  return base::Ok();
}

// RelayCA and OwnerHostAlias are optional, but when given they must be an absolute path and a
// bounded, well-formed alias.
Status validateProfile(const DeviceConnection& c) {
  if (!strictRelayURL(c.RelayURL)) return base::Fail("device profile relay must be a strict wss:// URL");
  if (c.Route.empty() || c.Route.size() > kMaxRouteLength || c.TokenFile.empty() || c.TokenFile[0] != '/')
    return base::Fail("device profile requires a bounded route and absolute token file");
  if (!c.RelayCA.empty() && c.RelayCA[0] != '/') return base::Fail("device profile relay CA path must be absolute");
  if (c.RelayServerName.size() > kMaxRelayServerNameLength)
    return base::Fail("device profile relay server name exceeds limit");
  if (!c.OwnerHostAlias.empty() &&
      (c.OwnerHostAlias.size() > kMaxOwnerAliasLength || !validOwnerAlias(c.OwnerHostAlias)))
    return base::Fail("device profile contains an invalid Owner SSH host alias");
  return base::Ok();
}

// Returns a view into `s`, so the result lives only as long as the caller's string.
std::string_view trimSpace(std::string_view s) {
  // The ASCII white space and the Unicode spaces a selector may be pasted
  // with are both trimmed.
  auto spaceAt = [](std::string_view t, size_t i, bool back) -> size_t {
    static constexpr std::string_view kMulti[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    const char c = back ? t[i - 1] : t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    for (std::string_view m : kMulti) {
      if (back ? t.substr(0, i).ends_with(m) : t.substr(i).starts_with(m)) return m.size();
    }
    return 0;
  };
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = spaceAt(s, start, false);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  // end stops at start, so a selector made only of spaces comes back empty.
  while (end > start) {
    const size_t n = spaceAt(s, end, true);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::string DeviceConnection::OwnerUser() const { return OwnerSSHUser.empty() ? "root" : OwnerSSHUser; }

std::string DeviceConnection::EffectiveTransportMode(std::string_view fallback) const {
  return TransportMode.empty() ? std::string(fallback) : TransportMode;
}

// An unset capability counts as enabled.
bool Config::RereradoriOwnerEnabled() const { return Capabilities.RereradoriOwner.value_or(true); }

bool Config::OwnerEnabled(const DeviceConnection& connection) const {
  // A profile's own setting, else the OwnerDefault capability, and in both cases the global switch
  // must also be on.
  return connection.OwnerEnabled.value_or(Capabilities.OwnerDefault) && RereradoriOwnerEnabled();
}

bool Config::TunnelEnabled(const DeviceConnection& connection) const {
  // A profile's own setting wins; otherwise tunnels are on unless the capability disables them.
  return connection.TunnelEnabled.value_or(!Capabilities.TunnelDisabled);
}

Status Config::Validate() const {
  if (auto s = admincore::ValidateTransportMode(TransportMode); !s) return s;
  if (auto s = admincore::ValidateConnectionIdle(ConnectionIdleMinutes); !s) return s;
  if (auto s = ValidateSSHAliases(); !s) return s;
  if (StatePath.empty() || StatePath[0] != '/' || KeyDir.empty() || KeyDir[0] != '/')
    return base::Fail("local Brantel configuration requires absolute state and key paths");
  if (KeyStore != "platform" && KeyStore != "file")
    return base::Fail("local Brantel configuration contains an unsupported key store");
  if (Connections.size() > kMaxConnections)
    return base::Fail("local Brantel configuration contains too many device profiles");
  // The '\0' separator keeps ("ab","c") and ("a","bc") apart as identities.
  std::set<std::string, std::less<>> identities;
  // Connection fields are checked before the duplicate test, and profile fields after it.
  for (const DeviceConnection& c : Connections) {
    if (auto s = validateConnection(c); !s) return s;
    std::string identity = c.Subject;
    identity.push_back('\0');
    identity += c.Instance;
    if (!identities.insert(std::move(identity)).second)
      return base::Fail("local Brantel configuration contains a duplicate device identity");
    if (auto s = validateProfile(c); !s) return s;
  }
  return base::Ok();
}

Result<Config::Resolved> Config::Resolve(std::string_view selector) const {
  const std::string_view wanted = trimSpace(selector);
  if (wanted.empty()) return base::Fail("device selector is required");
  const DeviceConnection* match = nullptr;
  size_t matches = 0;
  for (const DeviceConnection& c : Connections) {
    // Matches subject, instance, or subject@instance. E.g. "s@dev-1" against Subject "s" and
    // Instance "dev-1" has length 1+1+5 = 7, an '@' at index 1, and the right prefix and suffix.
    const bool hit = wanted == c.Subject || wanted == c.Instance ||
                     (wanted.size() == c.Subject.size() + 1 + c.Instance.size() && wanted.starts_with(c.Subject) &&
                      wanted[c.Subject.size()] == '@' && wanted.ends_with(c.Instance));
    if (!hit) continue;
    // Every matching profile is counted, so a selector that hits two different profiles is refused
    // rather than settled by order.
    ++matches;
    match = &c;
  }
  if (matches == 0) return base::Fail(fmt::format("device {} has no local connection profile", base::Quote(wanted)));
  if (matches > 1)
    return base::Fail(fmt::format("device selector {} is ambiguous; use subject@instance", base::Quote(wanted)));

  Resolved r;
  r.connection = *match;
  admincore::Config& c = r.client;
  c.P2PSTUN = P2PSTUN;
  c.P2PPortPrediction = match->P2PPortPrediction;
  // The profile's transport mode is used, or the configuration-wide one when the profile leaves it
  // empty. STUN comes from the global setting, while port prediction comes from the profile.
  c.TransportMode = match->EffectiveTransportMode(TransportMode);
  c.ConnectionIdleMinutes = ConnectionIdleMinutes;
  c.StatePath = StatePath;
  c.KeyDir = KeyDir;
  c.KeyStore = KeyStore;
  c.RelayURL = match->RelayURL;
  c.Route = match->Route;
  c.TokenFile = match->TokenFile;
  c.RelayCA = match->RelayCA;
  c.RelayServerName = match->RelayServerName;
  c.AgentSubject = match->Subject;
  c.AgentInstance = match->Instance;
  return r;
}

Result<std::string> DefaultPath() { return aiauth::DefaultConfigPath(); }

// An empty path falls back to DefaultPath, and its error is returned unchanged.
Result<Config> Load(const std::string& path_arg) {
  std::string path = path_arg;
  if (path.empty()) {
    auto def = DefaultPath();
    if (!def) return base::Fail(def.error());
    path = *def;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Wrap("load local Brantel device configuration", base::ErrnoError(errno, "stat " + path)));
  // Any group or other bit refuses the file: 0600 passes, 0644 fails. stat follows links, like the
  // follow_symlinks option below.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxConfigSize))
    return base::Fail(kUnsafeFile);

  // The same rules once more on the opened file, so that a file swapped in
  // after the examination is refused as well.
  base::PrivateFileOptions options;
  options.max_size = kMaxConfigSize;
  options.follow_symlinks = true;
  options.forbidden_mode_bits = 077;
  options.check_owner = false;
  auto text = base::ReadPrivateFile(path, options);
  if (!text) {
    // Refusals by the private-file reader map to the same unsafe-file message, while I/O errors
    // pass through.
    if (base::As<base::PrivateFileRefusal>(text.error()) != nullptr) return base::Fail(kUnsafeFile);
    return base::Fail(text.error());
  }

  Config config;
  if (auto s = codec::DecodeJSON(*text, config, codec::JSONMode::kLenient); !s)
    return base::Fail(base::Wrap("decode local Brantel device configuration", s.error()));
  if (auto s = config.Validate(); !s) return base::Fail(s.error());
  return config;
}

// At most 64 characters, starting with a letter or '_': "_svc.1-a" passes and "1user" fails.
bool ValidOwnerUser(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  if (!isASCIILetter(user[0]) && user[0] != '_') return false;
  for (char c : user.substr(1))
    if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// True when any root looks like "/C:/..."; "/C:" alone is too short, since four characters are
// needed.
bool WindowsFileRoots(const std::vector<std::string>& roots) {
  for (const std::string& r : roots)
    if (r.size() >= 4 && r[0] == '/' && isASCIILetter(r[1]) && r[2] == ':' && r[3] == '/') return true;
  return false;
}

// No length check here; validateProfile applies kMaxOwnerAliasLength. "db-1.lan" passes and "-x"
// fails.
bool validOwnerAlias(std::string_view alias) {
  if (alias.empty()) return false;
  if (!isASCIILetter(alias[0]) && !isASCIIDigit(alias[0])) return false;
  for (char c : alias.substr(1))
    if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

}  // namespace brantel::adminconfig
