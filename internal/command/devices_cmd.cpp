// devices and inspect: the paired Agents of the local state, optionally
// verified through the Core broker, and the verification of one device of
// the desktop configuration with its session and path. Both are bounded by
// their time-out alone (no signal handling).
#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "internal/adminconfig/config.h"
#include "internal/admincore/config.h"
#include "internal/admincore/local_trust.h"
#include "internal/admincore/operations/operations.h"
#include "internal/admincore/trace.h"
#include "internal/base/clock.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/core_broker_internal.h"
#include "internal/command/device_setup_internal.h"

namespace brantel::command {
namespace {

// The default time-out for each device; kMaxVerifyTimeout is the inclusive upper bound enforced by
// timeoutInRange.
constexpr base::Duration kDefaultVerifyTimeout = std::chrono::seconds(20);
constexpr base::Duration kMaxVerifyTimeout = std::chrono::minutes(5);
const char kDevicesUsage[] = "usage: brantel devices [--json] [--verify] [--timeout DURATION] [--config PATH]";
const char kInspectUsage[] = "usage: brantel inspect DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION]";
const char kConfigHelp[] = "local Brantel Desktop device configuration";
const char kErrNoProfile[] = "no matching local connection profile for paired identity";
const char kErrInvalidProfile[] = "local device configuration is invalid";

// Wraps a cause as usage / invalid_arguments with kExitUsage.
base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

// The range is (0, 5 min]: zero is refused, and exactly five minutes is accepted.
bool timeoutInRange(base::Duration d) { return d > base::Duration::zero() && d <= kMaxVerifyTimeout; }

// The wall-clock time as RFC 3339 text, used as CheckedAt when no verification could run.
std::string nowText() { return base::FormatRFC3339(base::SystemWallClock().Now()); }

// The live fields of a view from a verification; an empty profile keeps
// the pairing's.
void applyVerification(admincore::DeviceView& view, const admincore::Verification& v) {
  // Every live field is overwritten, even with an empty value; only the profile keeps its earlier
  // value when the verification brings none.
  view.Online = v.Online;
  view.Verified = v.Verified;
  view.SessionID = v.SessionID;
  view.Curve = v.Curve;
  if (!v.Profile.empty()) view.Profile = v.Profile;
  view.LastError = v.Error;
  view.CheckedAt = v.CheckedAt;
  view.PathState = v.PathState;
  view.Transport = v.Transport;
  view.PathReason = v.PathReason;
  view.EndpointRTTMillis = v.EndpointRTTMillis;
  view.ParentSessionID = v.ParentSessionID;
}

// Diagnose returns a Verification rather than a Result, so a failure or a time-out is reported
// inside it; the context is cancelled as soon as Diagnose returns.
admincore::Verification diagnoseWithin(const admincore::Client& client, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  admincore::Verification v = admincore::Diagnose(client, ctx);
  cancel();
  return v;
}

// Verifies one listed view through the broker, by the configuration's
// connection profile for its instance. Only a broker that cannot be made to
// run is an error (it ends the command); everything else is recorded in
// the view.
base::Status verifyView(const adminconfig::Config& desktop, base::Duration timeout, admincore::DeviceView& view) {
  // The profile is resolved by instance, but it must also match the subject and instance of the
  // view; otherwise it belongs to another pairing and is not used.
  auto resolved = desktop.Resolve(view.Instance);
  if (!resolved || resolved->connection.Subject != view.Subject || resolved->connection.Instance != view.Instance) {
    // Recorded in the view with a timestamp while the command goes on, so one device without a
    // profile does not stop the listing.
    view.LastError = kErrNoProfile;
    view.CheckedAt = nowText();
    return base::Ok();
  }
  resolved->client.ConnectTimeout = timeout;
  // The broker is ensured again for every view that is verified; its failure is the only error
  // that ends runDevices.
  auto socket = ensureCoreBroker();
  if (!socket) return base::Fail(socket.error());
  resolved->client.BrokerSocket = *socket;
  auto client = admincore::New(std::move(resolved->client));
  // A refused profile is recorded under a fixed message, and New's detailed error is dropped.
  if (!client) {
    view.LastError = kErrInvalidProfile;
    view.CheckedAt = nowText();
    return base::Ok();
  }
  applyVerification(view, diagnoseWithin(*client, timeout));
  return base::Ok();
}

// Names and identifiers came from the Agent's artifacts: escaped.
std::string deviceLine(const admincore::DeviceView& v, bool verified) {
  using base::EscapeControls;
  // Strings from artifacts are escaped; status, the shell switch and the counts are printed raw.
  std::string line = fmt::format("agent={} instance={} status={} profile={} shell={} file_roots={} exact_tcp_targets={}",
                                 EscapeControls(v.Subject), EscapeControls(v.Instance), v.Status,
                                 EscapeControls(v.Profile), v.Shell, v.FileRoots.size(), v.ExactTargets.size());
  // The live fields appear only with --verify, and the error is quoted so that its spaces stay
  // within one field.
  if (verified) {
    line += fmt::format(" online={} verified={} checked={}", v.Online, v.Verified, v.CheckedAt);
    if (!v.LastError.empty()) line += " error=" + base::Quote(v.LastError);
  }
  return line + "\n";
}

}  // namespace

// Lists the paired Agents of the desktop configuration's state and, with --verify, checks each one
// through the broker. Parse errors, extra words and an out-of-range time-out all become
// invalid_arguments.
base::Status runDevices(const Args& words) {
  base::FlagSet flags("devices");
  bool json = false, verify = false;
  base::Duration timeout{};
  std::string config_path;
  flags.BoolVar(&json, "json", false, "emit brantel.cli/v1 JSON");
  flags.BoolVar(&verify, "verify", false, "verify each configured paired Agent over a fresh secure session");
  flags.DurationVar(&timeout, "timeout", kDefaultVerifyTimeout, "per-device verification timeout");
  flags.StringVar(&config_path, "config", "", kConfigHelp);
  if (auto st = flags.Parse(words); !st) return base::Fail(invalidArguments(st.error()));
  if (!flags.Args().empty() || !timeoutInRange(timeout)) return base::Fail(invalidArguments(base::Error(kDevicesUsage)));

  auto desktop = adminconfig::Load(config_path);
  if (!desktop) return base::Fail(cliError(kCategoryConfiguration, "config_unavailable", kExitConfig, desktop.error()));
  // The client gets only the state and key settings, with no relay or broker; it is used here just
  // to read the views.
  admincore::Config settings;
  settings.StatePath = desktop->StatePath;
  settings.KeyDir = desktop->KeyDir;
  settings.KeyStore = desktop->KeyStore;
  auto client = admincore::New(std::move(settings));
  if (!client) return base::Fail(cliError(kCategoryConfiguration, "config_invalid", kExitConfig, client.error()));
  auto views = admincore::Devices(*client);
  if (!views)
    return base::Fail(cliError(kCategoryIdentity, "identity_state_unavailable", kExitNoPermission, views.error()));
  // Views are verified one after another, each with the full time-out; a broker failure aborts the
  // command before anything is written.
  if (verify)
    for (admincore::DeviceView& view : *views)
      if (auto st = verifyView(*desktop, timeout, view); !st) return st;

  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const admincore::DeviceView& v : *views) list.push_back(admincore::DeviceViewJSON(v));
    // The envelope always reports success for devices and carries no device and no error, whatever
    // the verifications found.
    return writeMachine(std::cout, kSchema, true, "devices", std::nullopt, list, std::nullopt);
  }
  std::string out;
  for (const admincore::DeviceView& v : *views) out += deviceLine(v, verify);
  // With no views nothing is written and the command succeeds.
  if (out.empty()) return base::Ok();
  return WriteText(std::cout, out);
}

// Verifies one device of the desktop configuration. The selector must be the first word and must
// not look like a flag, so "inspect --json Box" fails with device_required.
base::Status runInspect(const Args& words) {
  if (words.empty() || words[0].empty() || words[0][0] == '-')
    return base::Fail(cliError(kCategoryUsage, "device_required", kExitUsage, base::Error(kInspectUsage)));
  const std::string& selector = words[0];
  base::FlagSet flags("inspect");
  bool json = false, timing = false;
  std::string config_path;
  base::Duration timeout{};
  flags.BoolVar(&json, "json", false, "emit brantel.cli/v1 JSON");
  flags.BoolVar(&timing, "timing", false, "write connection stage timings to stderr");
  flags.StringVar(&config_path, "config", "", kConfigHelp);
  flags.DurationVar(&timeout, "timeout", kDefaultVerifyTimeout, "verification timeout");
  // Flags are parsed only from the words after the selector.
  if (auto st = flags.Parse(Args(words.begin() + 1, words.end())); !st)
    return base::Fail(invalidArguments(st.error()));
  if (!flags.Args().empty() || !timeoutInRange(timeout))
    return base::Fail(
        invalidArguments(base::Error("inspect accepts one device and a timeout between zero and five minutes")));

  // configuredClient also starts or finds the Core broker, so its errors are returned as they are.
  auto device = configuredClient(selector, config_path, timeout);
  if (!device) return base::Fail(device.error());
  auto views = admincore::Devices(device->client);
  if (!views)
    return base::Fail(cliError(kCategoryIdentity, "identity_state_unavailable", kExitNoPermission, views.error()));
  const admincore::DeviceView* found = exactDevice(*views, device->connection);
  // Only a missing identity ends the command here; unlike pairedDeviceView, the pairing status is
  // not checked before verifying.
  if (found == nullptr)
    return base::Fail(cliError(kCategoryIdentity, "device_not_paired", kExitNoPermission,
                               base::Error("connection profile does not match a paired Agent identity")));
  // A copy, so applyVerification can change it while the views stay as they were read.
  admincore::DeviceView view = *found;

  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  // With --timing the trace prints each connection stage to stderr while Diagnose runs.
  if (timing) ctx = admincore::WithConnectionTrace(ctx, printConnectionTiming);
  const auto start = std::chrono::steady_clock::now();
  const admincore::Verification v = admincore::Diagnose(device->client, ctx);
  // Measured with the steady clock around Diagnose alone, so loading and resolution are not
  // included.
  if (timing) printConnectionTiming("operation-total", std::chrono::steady_clock::now() - start);
  cancel();
  applyVerification(view, v);

  const adminconfig::DeviceConnection& c = device->connection;
  if (json) {
    std::optional<machineError> error;
    // A failed verification is reported as a retryable transport error in the JSON envelope.
    if (!view.Verified) error = machineError{kCategoryTransport, "device_unavailable", "device verification failed", true};
    if (auto st = writeMachine(std::cout, kSchema, view.Verified, "inspect", machineDevice{c.Subject, c.Instance},
                               admincore::DeviceViewJSON(view), error);
        !st)
      return st;
  } else {
    using base::EscapeControls;
    auto st = WriteText(std::cout, fmt::format("agent={} instance={} online={} verified={} session={} curve={} profile={} "
                                           "checked={}\n",
                                           EscapeControls(c.Subject), EscapeControls(c.Instance), view.Online,
                                           view.Verified, view.SessionID, view.Curve, EscapeControls(view.Profile),
                                           view.CheckedAt));
    // The last error goes to stderr only after the stdout line was written; a write failure on
    // either stream is returned at once.
    if (st && !view.LastError.empty()) st = WriteText(std::cerr, EscapeControls(view.LastError) + "\n");
    if (!st) return st;
  }
  // The report has already been written, so an unverified device yields both its output and a
  // failing device_unavailable exit.
  if (view.Verified) return base::Ok();
  return base::Fail(MakeCommandError(commandError{base::Error("device verification failed"), kCategoryTransport,
                                                  "device_unavailable", kExitUnavailable, true, true}));
}

}  // namespace brantel::command
