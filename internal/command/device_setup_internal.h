// How the commands that talk to a device build their admin client, the
// local pre-check of the pairing, and the flag group of the explicit relay
// road.
//
// The device road (configuredClient): the desktop device configuration
// resolves a selector to the client settings and the device's connection
// profile, and every session goes through the Core broker. The explicit
// relay road (adminSessionFlags): relay, route and token file come from the
// command line and each session is opened fresh in this process.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/adminconfig/config.h"
#include "internal/admincore/client.h"
#include "internal/admincore/local_trust.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/command/local_flags_internal.h"

namespace brantel::command {

// The session flags: the local flags and the relay, route, token, CA,
// server name, connect time-out and Agent selection of one session.
struct adminSessionFlags {
  localFlags local;
  std::string relayURL;
  std::string route;
  std::string tokenFile;
  std::string relayCA;
  std::string relayServerName;
  base::Duration connectTimeout{0};
  std::string agentSubject;
  std::string agentInstance;

  // The admin client of these flags alone: no broker, no pool, no
  // desktop configuration. Errors (plain, exit 1): "--relay, --route,
  // --token-file, and a positive --connect-timeout are required"; New's.
  base::Result<admincore::Client> client() const;
};

// Adds the local flags (for "admin") and then --relay, --route,
// --token-file, --relay-ca, --relay-server-name, --connect-timeout (30s),
// --agent-subject and --agent-instance. Read `out` after parsing.
void addAdminSessionFlags(base::FlagSet& flags, adminSessionFlags* out);

struct ConfiguredDevice {
  admincore::Client client;
  adminconfig::DeviceConnection connection;
};

// The device road, the first failure ending it:
//  - the desktop configuration at `config_path` (empty: the default file)
//    does not load: configuration / config_unavailable / 78;
//  - the selector resolves to no single device: identity /
//    device_not_found / 77;
//  - the Core broker cannot be made to run: its error as it is (exit 1);
//  - the settings are refused by New: configuration / config_invalid / 78.
// The connect time-out is the caller's.
base::Result<ConfiguredDevice> configuredClient(std::string_view selector, const std::string& config_path,
                                                base::Duration connect_timeout);

// The first device view of exactly the connection's subject and instance,
// or nullptr.
const admincore::DeviceView* exactDevice(const std::vector<admincore::DeviceView>& views,
                                         const adminconfig::DeviceConnection& connection);

// Whether a view grants a stream type: "file" with at least one file root,
// "shell" with the shell switch on, "tcp-forward" when `exact_target` is one
// of its exact targets (as text); nothing else.
bool deviceGrants(const admincore::DeviceView& view, std::string_view stream_type, std::string_view exact_target);

// The device view of the local pairing with the device, which must be
// "paired". Errors (none retryable): identity / identity_state_unavailable /
// 77 (the device views cannot be read); identity / device_not_paired / 77
// "device is not actively paired".
base::Result<admincore::DeviceView> pairedDeviceView(const admincore::Client& client,
                                                     const adminconfig::DeviceConnection& connection);

// The local pairing with the device is "paired" and grants the stream
// type. Errors (none retryable): identity / identity_state_unavailable / 77
// (the device views cannot be read); identity / device_not_paired / 77
// "device is not actively paired"; identity / capability_denied / 77
// "local Pairing does not authorize %s".
base::Status requireDeviceCapability(const admincore::Client& client,
                                     const adminconfig::DeviceConnection& connection, std::string_view stream_type,
                                     std::string_view exact_target = {});

// "brantel timing %-18s %s\n": the stage left-aligned in 18 columns and the
// duration rounded to the millisecond.
std::string formatConnectionTiming(std::string_view stage, base::Duration elapsed);
// Writes formatConnectionTiming to standard error: the connection trace
// that --timing installs.
void printConnectionTiming(std::string_view stage, base::Duration elapsed);

}  // namespace brantel::command
