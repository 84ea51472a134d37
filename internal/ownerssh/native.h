// Native SSH: the user runs the system OpenSSH client with a device's SSH
// name. A managed OpenSSH file holds one host block per name, whose proxy
// command is this executable's "ssh-proxy" with the device's binding digest;
// an Include line at the top of the user's own configuration brings it in.
//
// The binding decides whether a device may be reached at all: a set of
// checks on the desktop configuration and the local state, and a digest over
// everything a connection depends on (client settings, connection profile,
// local identity, the Agent's pairing record). The proxy recomputes it
// before and during every connection, so a change of any of them takes
// effect only once the managed file is written again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/adminconfig/config.h"
#include "internal/admincore/config.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"

namespace brantel::ownerssh {

using base::Error;
using base::Result;
using base::Status;

// The largest user or managed OpenSSH file accepted, in bytes.
inline constexpr size_t kMaxSSHConfigSize = 1 << 20;
// The longest control socket path (sockaddr_un leaves room for OpenSSH's
// temporary suffix only below this).
inline constexpr size_t kMaxControlPathLength = 80;
inline constexpr std::string_view kManagedHeader =
    "# Managed by Brantel. Private keys are supplied by the local SSH agent.\n";

// One device connection of the desktop configuration as the managed file
// serves it.
struct Entry {
  std::string Subject;
  std::string Instance;
  std::string Alias;  // the current SSH name, possibly empty
  std::string User;   // the Owner account
  std::string RemoteShell;  // "powershell" or "posix"
  std::vector<std::string> History;
  bool Available = false;  // host blocks were written
  std::string Reason;      // why not, for an unavailable device

  static auto Fields() {
    return std::tuple{codec::Field("subject", &Entry::Subject),
                      codec::Field("instance", &Entry::Instance),
                      codec::Field("alias", &Entry::Alias),
                      codec::Field("user", &Entry::User),
                      codec::Field("remote_shell", &Entry::RemoteShell),
                      codec::Field("history", &Entry::History, codec::kOmitEmpty),
                      codec::Field("available", &Entry::Available),
                      codec::Field("reason", &Entry::Reason, codec::kOmitEmpty)};
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What an installation wrote: the managed file and one entry per device
// connection, in file order.
struct Access {
  std::string ConfigPath;
  std::vector<Entry> Entries;

  static auto Fields() {
    return std::tuple{codec::Field("config_path", &Access::ConfigPath),
                      codec::Field("entries", &Access::Entries)};
  }
  friend bool operator==(const Access&, const Access&) = default;
};

struct BindingResult {
  admincore::Config client;  // as Resolve builds it for the device
  adminconfig::DeviceConnection connection;
  std::string digest;        // 64 lowercase hexadecimal characters
};

// The device binding of `instance` under the desktop configuration at
// `config_path`, checked at `wall`'s time. The first failure, in this order: Load's and
// Resolve's errors unchanged; "owner_disabled: Owner access for Rereradori
// is disabled"; "invalid exact device instance"; the state file's error
// unchanged; "ambiguous paired identity"; "device_not_paired"; "unsupported
// pairing profile"; "target-not-authorized: Agent pairing does not
// authorize 127.0.0.1:22"; "Windows Owner SSH requires an explicit
// administrator account"; "identity_expired: endpoint identity is outside
// its validity interval"; "authorization_expired".
Result<BindingResult> Binding(const std::string& config_path, std::string_view instance,
                              const base::WallClock& wall = base::SystemWallClock());

// Makes the private directories under `home`/.ssh, writes the managed file
// and puts its Include line at the top of `home`/.ssh/config (backing up
// the old text first). The Include line names the managed file as a glob
// pattern that matches only that file. The Access is given also when a step
// after rendering failed; a rendering failure gives an empty one. Errors:
// "native SSH setup requires absolute paths"; privateDir's; Render's;
// readPrivate's; "SSH config would exceed 1 MiB: %s" (the path) when the
// managed file or the new user file would be larger than readPrivate takes,
// before any file is written; writePrivate's.
std::pair<Access, Status> Install(const std::string& config_path, const std::string& executable,
                                  const std::string& home);

}  // namespace brantel::ownerssh
