// tunnel: a loopback listener whose connections are forwarded to one exact
// IP:port that the device's Agent can reach, by the Agent itself or through
// the Owner SSH forward, until the lifetime ends or a signal comes.
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "internal/base/defer.h"
#include "internal/base/quote.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/output.h"
#include "internal/command/session_error_internal.h"
#include "internal/command/terminal_cmd_internal.h"
#include "internal/ownerssh/forward.h"
#include "internal/platform/signals.h"

namespace brantel::command {
namespace {

// This usage line is the error text for every check after parsing, except the device road's
// duration bounds.
const char kTunnelUsage[] =
    "usage: brantel tunnel DEVICE [--json] --target IP:PORT [--listen LOOPBACK:PORT] [--max-duration DURATION]";

// The device road uses configPath, connectTimeout and timeout, while the relay road fills session.
// json, listen, target and maxDuration belong to both roads.
struct TunnelOptions {
  std::string device;
  std::string configPath;
  base::Duration connectTimeout{0};
  base::Duration timeout{0};
  adminSessionFlags session;
  bool json = false;
  std::string listen;
  std::string target;
  base::Duration maxDuration{0};

  bool deviceRoad() const { return !device.empty(); }
};

base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

base::Result<TunnelOptions> parseTunnelArgs(const Args& words) {
  TunnelOptions o;
  base::FlagSet flags("tunnel");
  Args rest = words;
  if (!words.empty() && !words[0].empty() && words[0][0] != '-') {
    o.device = words[0];
    rest.erase(rest.begin());
    flags.StringVar(&o.configPath, "config", "", "local Brantel Desktop device configuration");
    flags.DurationVar(&o.connectTimeout, "connect-timeout", admincore::kDefaultConnectTimeout,
                      "connection and authentication timeout");
    flags.DurationVar(&o.timeout, "timeout", kMaxRemoteLifetime, "maximum tunnel listener lifetime");
  } else {
    addAdminSessionFlags(flags, &o.session);
  }
  flags.BoolVar(&o.json, "json", false, "emit a brantel.cli/v1 ready event");
  flags.StringVar(&o.listen, "listen", "127.0.0.1:0", "loopback IP:port to listen on");
  flags.StringVar(&o.target, "target", "", "exact Agent-reachable IP:port");
  flags.DurationVar(&o.maxDuration, "max-duration", kMaxRemoteLifetime,
                    "maximum lifetime of each forwarded TCP connection");
  if (auto st = flags.Parse(rest); !st) return base::Fail(invalidArguments(st.error()));
  // These checks hold on both roads: no words left over, a target given, and max-duration within
  // (0, 30m].
  if (!flags.Args().empty() || o.target.empty() || o.maxDuration <= base::Duration::zero() ||
      o.maxDuration > kMaxRemoteLifetime)
    return base::Fail(invalidArguments(base::Error(kTunnelUsage)));
  // These bounds apply only on the device road. The relay road never registers these flags, so
  // their zero values would otherwise fail.
  if (o.deviceRoad() &&
      (o.connectTimeout <= base::Duration::zero() || o.connectTimeout > admincore::kMaxConnectTimeout ||
       o.timeout <= base::Duration::zero() || o.timeout > kMaxRemoteLifetime))
    return base::Fail(cliError(kCategoryUsage, "invalid_duration", kExitUsage,
                               base::Error("tunnel requires connect timeout up to 5m and lifetime up to 30m")));
  return o;
}

// The Owner settings of the device as the command started, re-read by the
// guard: Owner access and the tunnel still on, alias and account unchanged
// (as stored, before defaults).
base::Status ownerSettingsUnchanged(const std::string& config_path, const adminconfig::DeviceConnection& started) {
  // The file is reloaded and the same instance resolved on every call. A load or resolve failure
  // is returned as it is, so a vanished configuration also fails the guard.
  auto cfg = adminconfig::Load(config_path);
  if (!cfg) return base::Fail(cfg.error());
  auto resolved = cfg->Resolve(started.Instance);
  if (!resolved) return base::Fail(resolved.error());
  const adminconfig::DeviceConnection& now = resolved->connection;
  // Either switch turning off, or a change to either stored field, gives the same fixed error
  // text.
  if (!cfg->OwnerEnabled(now) || !cfg->TunnelEnabled(now) || now.OwnerHostAlias != started.OwnerHostAlias ||
      now.OwnerSSHUser != started.OwnerSSHUser)
    return base::Fail("owner-forward-settings-changed");
  return base::Ok();
}

// One line on standard error per failed forwarded connection; the tasks
// that report run concurrently.
void reportForwardFailure(const base::Error& err) {
  // One mutex shared by every caller. The line is formatted before the lock is taken, so the lock
  // covers only the write and each line reaches stderr whole. EscapeControls keeps control
  // characters in the error text from reaching the terminal unescaped.
  static std::mutex mu;
  const std::string line = fmt::format("brantel: forwarded connection failed: {}\n", base::EscapeControls(err.Text()));
  std::lock_guard lk(mu);
  std::cerr << line << std::flush;
}

// StartTunnel's refusals of listen, target or duration are recognised only by these substrings of
// its error text. A change to those messages moves such errors from invalid_address to session
// error classification.
bool refusedAddress(const base::Error& err) {
  const std::string& text = err.Text();
  return text.find("listen address must") != std::string::npos || text.find("target must") != std::string::npos ||
         text.find("tunnel duration must") != std::string::npos;
}

}  // namespace

base::Status runTunnel(const Args& words) {
  auto opts = parseTunnelArgs(words);
  if (!opts) return base::Fail(opts.error());

  // Filled on one road only. device stays empty on the relay road and is passed that way to the
  // ready event.
  std::optional<admincore::Client> client;
  std::optional<machineDevice> device;
  ownerssh::ForwardOptions forward;
  // Each forwarded connection's failure is reported on both roads. The other forward settings are
  // set only on the device road.
  forward.ForwardFailure = reportForwardFailure;
  if (opts->deviceRoad()) {
    auto configured = configuredClient(opts->device, opts->configPath, opts->connectTimeout);
    if (!configured) return base::Fail(configured.error());
    client.emplace(std::move(configured->client));
    const adminconfig::DeviceConnection connection = configured->connection;
    device = machineDevice{connection.Subject, connection.Instance};

    // The configuration is loaded again here to read the Desktop switches. A disabled tunnel is
    // refused before StartTunnel is called.
    auto desktop = adminconfig::Load(opts->configPath);
    if (!desktop)
      return base::Fail(cliError(kCategoryConfiguration, "config_unavailable", kExitConfig, desktop.error()));
    if (!desktop->TunnelEnabled(connection))
      return base::Fail(cliError(kCategoryAuthorization, "tunnel_disabled", kExitNoPermission,
                                 base::Error("TCP Tunnel is disabled for this device in Desktop Settings")));
    // The host alias falls back to the instance: instance "pi" with no stored alias forwards to
    // "pi". The guard captures copies of the path and connection, so it compares the current file
    // against the settings as they were at start.
    forward.Enabled = desktop->OwnerEnabled(connection);
    forward.HostAlias = connection.OwnerHostAlias.empty() ? connection.Instance : connection.OwnerHostAlias;
    forward.User = connection.OwnerUser();
    forward.Guard = [path = opts->configPath, connection] { return ownerSettingsUnchanged(path, connection); };
  } else {
    auto c = opts->session.client();
    if (!c) return base::Fail(c.error());
    client.emplace(std::move(*c));
  }

  // Signals end signalled. Only the device road adds the --timeout deadline; on the relay road
  // cancel stays a no-op.
  auto [signalled, stop_signals] = platform::NotifyContext(base::Background());
  base::Context ctx = signalled;
  base::CancelFunc cancel = [] {};
  if (opts->deviceRoad()) std::tie(ctx, cancel) = base::WithTimeout(signalled, opts->timeout);
  // Holds references, so it calls the cancel assigned by std::tie. closer is declared after this,
  // so on every return the tunnel closes first, then the deadline is cancelled and signal handling
  // stops.
  struct Ending {
    base::CancelFunc& cancel;
    base::CancelFunc& stop_signals;
    ~Ending() {
      cancel();
      stop_signals();
    }
  } ending{cancel, stop_signals};

  // Address refusals become usage / invalid_address. Every other start failure goes through
  // classifySessionError.
  auto started = ownerssh::StartTunnel(ctx, *client, opts->listen, opts->target, opts->maxDuration, forward);
  if (!started) {
    if (refusedAddress(started.error()))
      return base::Fail(cliError(kCategoryUsage, "invalid_address", kExitUsage, started.error()));
    return base::Fail(classifySessionError(started.error()));
  }
  std::shared_ptr<admincore::ManagedTunnel> tunnel = *started;
  // Runs on every later return, including a failed ready write. Close's status is discarded.
  base::Defer closer([&tunnel] { (void)tunnel->Close(); });

  const admincore::TunnelInfo info = tunnel->Info();
  // The ready event or line is written once. A failed write returns at once and the closer shuts
  // the tunnel.
  if (opts->json) {
    if (auto st = writeMachine(std::cout, kSchema, true, "tunnel.ready", device, codec::ToJSON(info), std::nullopt);
        !st)
      return st;
  } else if (auto st = WriteText(std::cout, fmt::format("tunnel listening={} target={}\n", info.Listen, info.Target));
             !st) {
    return st;
  }

  // Blocks until the tunnel ends. Its error is classified in the same way as a start failure.
  if (auto st = tunnel->Wait(); !st) return base::Fail(classifySessionError(st.error()));
  return base::Ok();
}

}  // namespace brantel::command
