// action: one privileged service action on a device over a direct pairing,
// the Agent's output passed through, or one JSON envelope for success and
// for every failure of the action.
#include "internal/command/action_cmd_internal.h"

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <string_view>

#include "internal/admincore/operations/operations.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/session_error_internal.h"
#include "internal/privileged/privileged.h"
#include "internal/session/proof.h"

namespace brantel::command {
namespace {

// This usage line is the whole text of a device_required failure, which is raised when the first
// word is missing, empty or starts with a dash.
const char kActionUsage[] =
    "usage: brantel action DEVICE [--json] [--config PATH] [--timeout DURATION] [--lines N] ACTION SERVICE.service";
// One shared message covers every bound failure after flag parsing, so a wrong word count,
// timeout, line count or action all read the same.
const char kActionBounds[] =
    "action requires a supported action, an exact .service unit, timeout up to 2m, and 1-500 journal lines";

base::Error invalidArguments(base::Error cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, std::move(cause));
}

// The context's error is checked as well as the operation's, so an operation that failed some
// other way after its lifetime ran out still counts as a deadline, for example a policy refusal
// that arrives with an expired context.
bool isDeadline(const base::Error& err, const std::optional<base::Error>& ctx_err) {
  return base::Is(err, base::ErrDeadlineExceeded()) || (ctx_err && base::Is(*ctx_err, base::ErrDeadlineExceeded()));
}

// An exact, case-sensitive match of a code against a short word list; an empty list never matches.
bool oneOf(std::string_view code, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (code == w) return true;
  return false;
}

// The local pairing with the device is "paired" and direct. The list of
// privileged actions it carries is the Agent's to enforce.
base::Status requireDirectPairing(const admincore::Client& client, const adminconfig::DeviceConnection& connection) {
  // A failure to find the pairing passes through unchanged, so direct_owner_required / 77 is
  // raised only for a pairing of some other authorization kind.
  auto view = pairedDeviceView(client, connection);
  if (!view) return base::Fail(view.error());
  if (view->AuthorizationKind != admincore::kAuthorizationDirectPairing)
    return base::Fail(cliError(kCategoryAuthorization, "direct_owner_required", kExitNoPermission,
                               base::Error("privileged actions require a direct Owner pairing")));
  return base::Ok();
}

// Empty text is skipped, so an action with no stdout or stderr writes nothing to that stream.
base::Status writeText(std::ostream& out, const std::string& text) {
  if (text.empty()) return base::Ok();
  return WriteText(out, text);
}

}  // namespace

uint16_t ActionOptions::limit() const {
  return action == privileged::kActionJournalTail ? static_cast<uint16_t>(lines) : 0;
}

base::Result<ActionOptions> parseActionArgs(const Args& words) {
  // The device must come before any flag, so {"--json","box",...} fails here and never reaches the
  // flag parser.
  if (words.empty() || words[0].empty() || words[0][0] == '-')
    return base::Fail(cliError(kCategoryUsage, "device_required", kExitUsage, base::Error(kActionUsage)));
  ActionOptions o;
  o.device = words[0];
  base::FlagSet flags("action");
  flags.BoolVar(&o.json, "json", false, "emit brantel.cli/v1 JSON");
  flags.StringVar(&o.configPath, "config", "", "local Brantel Desktop device configuration");
  flags.DurationVar(&o.timeout, "timeout", kDefaultActionLifetime, "privileged action lifetime");
  flags.IntVar(&o.lines, "lines", kDefaultJournalLines, "bounded journal lines for journal.tail");
  // Flags are parsed from the words after the device; whatever is left over, ACTION and SERVICE,
  // is read from flags.Args().
  if (auto st = flags.Parse(Args(words.begin() + 1, words.end())); !st)
    return base::Fail(invalidArguments(st.error()));
  const Args& rest = flags.Args();
  if (rest.size() != 2 || o.timeout <= base::Duration::zero() || o.timeout > kMaxActionLifetime || o.lines < 1 ||
      o.lines > privileged::kMaxJournalLines || !privileged::IsSupportedAction(rest[0]))
    return base::Fail(invalidArguments(base::Error(kActionBounds)));
  o.action = rest[0];
  o.unit = rest[1];
  return o;
}

ActionErrorClass classifyActionError(const base::Error& err, const std::optional<base::Error>& ctx_err) {
  auto with = [&](const char* category, std::string code, std::string message, bool retryable, int exit) {
    return ActionErrorClass{machineError{category, std::move(code), std::move(message), retryable}, exit};
  };
  // The order matters: a deadline wins over every other rule, so a policy refusal received after
  // the context expired is reported as timeout / 69, not as authorization.
  if (isDeadline(err, ctx_err))
    return with(kCategoryTimeout, "operation_timeout", base::ErrDeadlineExceeded().Text(), true, kExitUnavailable);
  if (base::Is(err, base::ErrCanceled()) || (ctx_err && base::Is(*ctx_err, base::ErrCanceled())))
    return with(kCategoryCanceled, "operation_canceled", base::ErrCanceled().Text(), false, kExitUnavailable);
  if (base::Is(err, session::ErrDualIdentityRequired()))
    return with(kCategoryIdentity, "dual_identity_required", err.Text(), false, kExitNoPermission);
  // The RemoteError is also found inside wrapped or joined errors, and its code is reported
  // exactly as the Agent sent it.
  if (const auto* remote = base::As<privileged::RemoteError>(err)) {
    const std::string& code = remote->response.Code;
    if (oneOf(code, {"policy_denied", "local-acl", "replay", "invalid_request"}))
      return with(kCategoryAuthorization, code, err.Text(), false, kExitNoPermission);
    if (oneOf(code, {"helper_unavailable", "policy_unavailable", "executor_unavailable"}))
      return with(kCategoryRemote, code, err.Text(), true, kExitUnavailable);
    // A code outside both lists is kept verbatim, is not retryable and exits 70.
    return with(kCategoryRemote, code, err.Text(), false, kExitSoftware);
  }
  return with(kCategoryRemote, "action_failed", err.Text(), false, kExitSoftware);
}

base::Error actionTextError(const base::Error& err, const std::optional<base::Error>& ctx_err) {
  // Text mode keeps only three cases apart, so a policy refusal here becomes remote /
  // action_failed / 70.
  if (isDeadline(err, ctx_err)) {
    commandError ce;
    // The bare deadline error is carried instead of err, so the text is just the deadline message
    // and base::Is still finds the deadline.
    ce.err = base::ErrDeadlineExceeded();
    ce.category = kCategoryTimeout;
    ce.code = "operation_timeout";
    ce.exitCode = kExitUnavailable;
    ce.retryable = true;
    return MakeCommandError(std::move(ce));
  }
  if (base::Is(err, session::ErrDualIdentityRequired())) return classifySessionError(err);
  return cliError(kCategoryRemote, "action_failed", kExitSoftware, err);
}

base::Status runAction(const Args& words) {
  auto opts = parseActionArgs(words);
  if (!opts) return base::Fail(opts.error());
  // The action's timeout also bounds the client setup, capped again at the maximum lifetime.
  auto device = configuredClient(opts->device, opts->configPath, std::min(opts->timeout, kMaxActionLifetime));
  if (!device) return base::Fail(device.error());
  if (auto st = requireDirectPairing(device->client, device->connection); !st) return st;

  // Bounded by its lifetime alone: no signal ends an action once sent.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), opts->timeout);
  // The same timeout bounds both the local context and the lifetime sent with the request.
  admincore::PrivilegedActionOutcome outcome =
      admincore::PrivilegedAction(device->client, ctx, opts->action, opts->unit, opts->limit(), opts->timeout);
  // The context's error is read before cancel(), so it reflects how the action ended rather than
  // the cleanup call.
  const std::optional<base::Error> ctx_err = ctx.Err();
  cancel();
  // The result is used even when the action failed: JSON mode embeds it, and text mode prints its
  // output before the error.
  const admincore::PrivilegedActionResult& result = outcome.result;

  if (opts->json) {
    std::optional<ActionErrorClass> failure;
    if (!outcome.status) failure = classifyActionError(outcome.status.error(), ctx_err);
    // The envelope's success flag is true exactly when there is no failure, and its error object
    // is present only on failure.
    auto written = writeMachine(std::cout, kSchema, !failure, "action",
                                machineDevice{device->connection.Subject, device->connection.Instance},
                                codec::ToJSON(result),
                                failure ? std::optional<machineError>(failure->error) : std::nullopt);
    // A write failure is returned as it is. After a failed action, a silent exit carries the
    // class's exit code, so the envelope is not followed by a second error message.
    if (!written || !failure) return written;
    return base::Fail(silentExit(failure->exitCode));
  }

  // Remote output comes first, stdout and then stderr; a failed write returns at once, and the
  // action's own error is then not reported.
  if (auto st = writeText(std::cout, result.Stdout); !st) return st;
  if (auto st = writeText(std::cerr, result.Stderr); !st) return st;
  if (!outcome.status) return base::Fail(actionTextError(outcome.status.error(), ctx_err));
  return base::Ok();
}

}  // namespace brantel::command
