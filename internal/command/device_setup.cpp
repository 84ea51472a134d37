/*
 * Builds the admin clients of the device commands and checks a pairing locally before a session.
 * The explicit road copies the session flags into an admincore::Config, while configuredClient
 * loads the desktop configuration, resolves a selector, starts or finds the Core broker and stores
 * its socket path in the client settings. Each failure on the device road becomes a cliError with
 * a category, a code and an exit code. pairedDeviceView picks the view through exactDevice, and
 * requireDeviceCapability then applies deviceGrants to it.
 */
#include "internal/command/device_setup_internal.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "internal/admincore/config.h"
#include "internal/base/stagetrace.h"
#include "internal/command/command_error.h"
#include "internal/command/core_broker_internal.h"
#include "internal/state/state.h"

namespace brantel::command {

// Only emptiness and a non-positive time-out are checked here; the optional CA, server name and
// Agent fields may stay empty, and any upper bound on the time-out is left to New (six minutes is
// refused there). BrokerSocket is never set, so sessions open in this process.
base::Result<admincore::Client> adminSessionFlags::client() const {
  if (relayURL.empty() || route.empty() || tokenFile.empty() || connectTimeout <= base::Duration::zero())
    return base::Fail("--relay, --route, --token-file, and a positive --connect-timeout are required");
  admincore::Config c;
  c.StatePath = local.statePath;
  c.KeyDir = local.keyDir;
  c.KeyStore = local.keyStore;
  c.RelayURL = relayURL;
  c.Route = route;
  c.TokenFile = tokenFile;
  c.RelayCA = relayCA;
  c.RelayServerName = relayServerName;
  c.AgentSubject = agentSubject;
  c.AgentInstance = agentInstance;
  c.ConnectTimeout = connectTimeout;
  return admincore::New(std::move(c));
}

void addAdminSessionFlags(base::FlagSet& flags, adminSessionFlags* out) {
  // The local flags come first, so --state, --key-dir and --key-store carry the defaults for
  // kAdminNodeName.
  addLocalFlags(flags, admincore::kAdminNodeName, &out->local);
  flags.StringVar(&out->relayURL, "relay", "", "wss:// relay URL");
  flags.StringVar(&out->route, "route", "", "opaque route id");
  flags.StringVar(&out->tokenFile, "token-file", "", "0600 relay token file");
  flags.StringVar(&out->relayCA, "relay-ca", "", "optional PEM relay CA");
  flags.StringVar(&out->relayServerName, "relay-server-name", "", "optional relay TLS server name");
  flags.DurationVar(&out->connectTimeout, "connect-timeout", admincore::kDefaultConnectTimeout,
                    "connection and authentication timeout");
  flags.StringVar(&out->agentSubject, "agent-subject", "", "exact paired Agent subject");
  flags.StringVar(&out->agentInstance, "agent-instance", "", "exact paired Agent instance");
}

base::Result<ConfiguredDevice> configuredClient(std::string_view selector, const std::string& config_path,
                                                base::Duration connect_timeout) {
  // The span is ended explicitly right after resolution, so starting the broker and building the
  // client are not counted as desktop-config time.
  base::StageSpan config_span("desktop-config");
  auto desktop = adminconfig::Load(config_path);
  if (!desktop) return base::Fail(cliError(kCategoryConfiguration, "config_unavailable", kExitConfig, desktop.error()));
  auto resolved = desktop->Resolve(selector);
  if (!resolved)
    return base::Fail(cliError(kCategoryIdentity, "device_not_found", kExitNoPermission, resolved.error()));
  config_span.End();
  // The caller's time-out replaces whatever the resolved settings hold.
  resolved->client.ConnectTimeout = connect_timeout;
  // When the launcher is NoCoreBroker this yields an empty path, and that empty path is stored as
  // the broker socket as it is.
  auto socket = ensureCoreBroker();
  if (!socket) return base::Fail(socket.error());
  resolved->client.BrokerSocket = *socket;
  auto client = admincore::New(std::move(resolved->client));
  if (!client) return base::Fail(cliError(kCategoryConfiguration, "config_invalid", kExitConfig, client.error()));
  return ConfiguredDevice{std::move(*client), std::move(resolved->connection)};
}

const admincore::DeviceView* exactDevice(const std::vector<admincore::DeviceView>& views,
                                         const adminconfig::DeviceConnection& connection) {
  // A linear scan where the first match wins; both fields are compared as exact, case-sensitive
  // strings.
  for (const admincore::DeviceView& v : views)
    if (v.Subject == connection.Subject && v.Instance == connection.Instance) return &v;
  return nullptr;
}

bool deviceGrants(const admincore::DeviceView& view, std::string_view stream_type, std::string_view exact_target) {
  // The exact target is ignored for "file" and "shell"; only "tcp-forward" looks at it.
  if (stream_type == "file") return !view.FileRoots.empty();
  if (stream_type == "shell") return view.Shell;
  // A plain text comparison: "[::1]:22" does not match "[0:0:0:0:0:0:0:1]:22", and the port must
  // match too.
  if (stream_type == "tcp-forward")
    return std::find(view.ExactTargets.begin(), view.ExactTargets.end(), exact_target) != view.ExactTargets.end();
  // Any other type, such as "diagnostic" or "privileged-action", is never granted here.
  return false;
}

base::Result<admincore::DeviceView> pairedDeviceView(const admincore::Client& client,
                                                     const adminconfig::DeviceConnection& connection) {
  auto views = admincore::Devices(client);
  if (!views)
    return base::Fail(cliError(kCategoryIdentity, "identity_state_unavailable", kExitNoPermission, views.error()));
  const admincore::DeviceView* view = exactDevice(*views, connection);
  // A missing view and a view whose status is not paired give the same error, so a caller cannot
  // tell them apart.
  if (view == nullptr || view->Status != state::kStatusPaired)
    return base::Fail(cliError(kCategoryIdentity, "device_not_paired", kExitNoPermission,
                               base::Error("device is not actively paired")));
  // The view is returned by value, so it stays valid after the views vector is gone.
  return *view;
}

base::Status requireDeviceCapability(const admincore::Client& client,
                                     const adminconfig::DeviceConnection& connection, std::string_view stream_type,
                                     std::string_view exact_target) {
  auto view = pairedDeviceView(client, connection);
  if (!view) return base::Fail(view.error());
  // Checked only after the pairing has passed, so an unpaired device always reports
  // device_not_paired, never capability_denied.
  if (!deviceGrants(*view, stream_type, exact_target))
    return base::Fail(cliError(kCategoryIdentity, "capability_denied", kExitNoPermission,
                               base::Error(fmt::format("local Pairing does not authorize {}", stream_type))));
  return base::Ok();
}

std::string formatConnectionTiming(std::string_view stage, base::Duration elapsed) {
  // {:<18} pads to 18 columns but never truncates, so a longer stage name pushes the duration out
  // by one space. Example: 1234567us rounds to 1.235s.
  return fmt::format("brantel timing {:<18} {}\n", stage,
                     base::FormatDuration(base::RoundDuration(elapsed, std::chrono::milliseconds(1))));
}

void printConnectionTiming(std::string_view stage, base::Duration elapsed) {
  // Flushed after each line so every stage shows up as soon as it is reached.
  std::cerr << formatConnectionTiming(stage, elapsed) << std::flush;
}

}  // namespace brantel::command
