// The desktop device configuration: the JSON file that the companion desktop
// application writes and the command line only reads. It names the local
// state and key locations, the transport defaults, one connection profile
// per reachable device, the devices' SSH names and the Owner and tunnel
// switches.
//
// The file is never cached: every caller loads it anew, so a change made in
// the desktop application is seen by the next load.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/admincore/config/config.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::adminconfig {

using base::Error;
using base::Result;
using base::Status;

// Largest configuration file accepted, in bytes.
inline constexpr size_t kMaxConfigSize = 65536;
inline constexpr size_t kMaxConnections = 128;
inline constexpr size_t kMaxIdentityLength = 256;
inline constexpr size_t kMaxRouteLength = 256;
inline constexpr size_t kMaxRelayServerNameLength = 253;
inline constexpr size_t kMaxOwnerAliasLength = 253;

// The SSH names recorded for one device instance.
struct SSHNames {
  // The name the device is reached under now; empty: no current name.
  std::string Current;
  // Former names that still reach the device (at most 16).
  std::vector<std::string> History;
  // Removed names, answered with a refusal (at most 32).
  std::vector<std::string> Deleted;

  static auto Fields() {
    return std::tuple{codec::Field("current", &SSHNames::Current, codec::kOmitEmpty),
                      codec::Field("history", &SSHNames::History, codec::kOmitEmpty),
                      codec::Field("deleted", &SSHNames::Deleted, codec::kOmitEmpty)};
  }
  friend bool operator==(const SSHNames&, const SSHNames&) = default;
};

// One device's connection profile.
struct DeviceConnection {
  // "", "auto" or "relay-only"; empty means the file's transport mode.
  std::string TransportMode;
  std::string Subject;
  std::string Instance;
  std::string RelayURL;
  std::string Route;
  std::string TokenFile;
  std::string RelayCA;
  std::string RelayServerName;
  // Unset falls back to the file's "owner_default".
  std::optional<bool> OwnerEnabled;
  // The alias under which the device's SSH host key is pinned.
  std::string OwnerHostAlias;
  // The Owner account on the device; empty means "root".
  std::string OwnerSSHUser;
  // Unset falls back to the negation of the file's "tunnel_disabled".
  std::optional<bool> TunnelEnabled;
  bool P2PPortPrediction = false;

  // The Owner account: OwnerSSHUser, or "root" when it is empty.
  std::string OwnerUser() const;
  // This connection's transport mode, or `fallback` when it sets none.
  std::string EffectiveTransportMode(std::string_view fallback) const;

  static auto Fields() {
    using D = DeviceConnection;
    return std::tuple{codec::Field("transport_mode", &D::TransportMode, codec::kOmitEmpty),
                      codec::Field("subject", &D::Subject),
                      codec::Field("instance", &D::Instance),
                      codec::Field("relay_url", &D::RelayURL),
                      codec::Field("route", &D::Route),
                      codec::Field("token_file", &D::TokenFile),
                      codec::Field("relay_ca", &D::RelayCA, codec::kOmitEmpty),
                      codec::Field("relay_server_name", &D::RelayServerName, codec::kOmitEmpty),
                      codec::Field("owner_enabled", &D::OwnerEnabled, codec::kOmitEmpty),
                      codec::Field("owner_host_alias", &D::OwnerHostAlias, codec::kOmitEmpty),
                      codec::Field("owner_ssh_user", &D::OwnerSSHUser, codec::kOmitEmpty),
                      codec::Field("tunnel_enabled", &D::TunnelEnabled, codec::kOmitEmpty),
                      codec::Field("p2p_port_prediction", &D::P2PPortPrediction, codec::kOmitEmpty)};
  }
  friend bool operator==(const DeviceConnection&, const DeviceConnection&) = default;
};

// The desktop application's global switches.
struct CapabilitySettings {
  // Owner access for devices whose "owner_enabled" is unset.
  bool OwnerDefault = false;
  // The global Owner access switch; unset counts as on.
  std::optional<bool> RereradoriOwner;
  // TCP tunnels off for devices whose "tunnel_enabled" is unset.
  bool TunnelDisabled = false;

  static auto Fields() {
    using C = CapabilitySettings;
    return std::tuple{codec::Field("owner_default", &C::OwnerDefault),
                      codec::Field("rereradori_owner", &C::RereradoriOwner, codec::kOmitEmpty),
                      codec::Field("tunnel_disabled", &C::TunnelDisabled)};
  }
  friend bool operator==(const CapabilitySettings&, const CapabilitySettings&) = default;
};

struct Config {
  std::vector<std::string> P2PSTUN;
  std::string TransportMode;
  int ConnectionIdleMinutes = 0;
  // SSH names per device instance.
  std::map<std::string, SSHNames> NativeSSHAliases;
  std::string StatePath;
  std::string KeyDir;
  // "platform" or "file".
  std::string KeyStore;
  // The device selected in the desktop application; nothing here acts on it.
  std::string SelectedInstance;
  std::vector<DeviceConnection> Connections;
  CapabilitySettings Capabilities;

  static auto Fields() {
    return std::tuple{codec::Field("p2p_stun", &Config::P2PSTUN, codec::kOmitEmpty),
                      codec::Field("transport_mode", &Config::TransportMode, codec::kOmitEmpty),
                      codec::Field("connection_idle_minutes", &Config::ConnectionIdleMinutes, codec::kOmitEmpty),
                      codec::Field("native_ssh_aliases", &Config::NativeSSHAliases, codec::kOmitEmpty),
                      codec::Field("state_path", &Config::StatePath),
                      codec::Field("key_dir", &Config::KeyDir),
                      codec::Field("key_store", &Config::KeyStore),
                      codec::Field("selected_instance", &Config::SelectedInstance, codec::kOmitEmpty),
                      codec::Field("connections", &Config::Connections, codec::kOmitEmpty),
                      codec::Field("capabilities", &Config::Capabilities)};
  }
  friend bool operator==(const Config&, const Config&) = default;

  // The admin client's settings for the one connection that `selector`
  // names (its subject, its instance, or subject@instance, after trimming
  // white space), and a copy of that connection. Pool reuse, broker socket
  // and connect time-out are left unset for the caller.
  // Errors: "device selector is required"; "device %q has no local
  // connection profile"; "device selector %q is ambiguous; use
  // subject@instance".
  struct Resolved {
    admincore::Config client;
    DeviceConnection connection;
  };
  Result<Resolved> Resolve(std::string_view selector) const;

  // The global Owner switch: "rereradori_owner" unset, or true.
  bool RereradoriOwnerEnabled() const;
  // The device's switch ("owner_enabled", else "owner_default") and the
  // global one.
  bool OwnerEnabled(const DeviceConnection& connection) const;
  // "tunnel_enabled" if set, else not "tunnel_disabled".
  bool TunnelEnabled(const DeviceConnection& connection) const;

  // The SSH names of a device connection: its instance's record (the
  // current name as recorded, possibly empty), else its default name.
  struct Names {
    std::string current;
    std::vector<std::string> history;
    std::vector<std::string> deleted;
  };
  Names SSHNamesFor(const DeviceConnection& connection) const;
  // The instance of the device connection that a current or former name
  // reaches. Deleted names and names of records without a connection are
  // not found.
  std::optional<std::string> AliasInstance(std::string_view name) const;
  // The first rule violation of the SSH names, or no error.
  Status ValidateSSHAliases() const;

  // Every rule of the file, in a fixed order; the first failure.
  Status Validate() const;
};

// "brantel/desktop/config.json" in the per-user configuration directory, or
// that directory's lookup error unchanged.
Result<std::string> DefaultPath();

// Loads and checks the configuration at `path` (empty: DefaultPath()).
// Errors, in order: DefaultPath's; "load local Brantel device configuration:
// %w" (the file cannot be examined, links followed); "local Brantel device
// configuration has unsafe permissions, type, or size" (not a regular file,
// any group or other permission bit, over 64 KiB); a read error as it is;
// "decode local Brantel device configuration: %w"; the first check failure
// of Validate.
Result<Config> Load(const std::string& path);

// An account name matching ^[A-Za-z_][A-Za-z0-9_.-]{0,63}$.
bool ValidOwnerUser(std::string_view user);

// Whether any root is a Windows drive root: "/", an ASCII letter, ":", "/"
// and then anything.
bool WindowsFileRoots(const std::vector<std::string>& roots);

// An SSH host key alias: an ASCII letter or digit, then ASCII letters,
// digits, "-", ".", ":" or "_".
bool validOwnerAlias(std::string_view alias);

// The default SSH name of a device: "brantel-", a slug of the subject, "-"
// and 12 hexadecimal characters of SHA-256 of the instance.
std::string DefaultSSHAlias(std::string_view subject, std::string_view instance);

}  // namespace brantel::adminconfig
