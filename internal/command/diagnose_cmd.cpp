// diagnose and soak: verifications of one paired Agent over fresh relay
// sessions that the command opens itself from explicit relay settings. No
// desktop configuration, no broker, no pool; every failure is a plain error
// (exit 1).
#include <fmt/format.h>

#include <iostream>
#include <set>

#include "internal/admincore/client.h"
#include "internal/admincore/config.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/rfc3339.h"
#include "internal/command/commands_internal.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/local_flags_internal.h"
#include "internal/command/soak_internal.h"
#include "internal/platform/signals.h"

namespace brantel::command {
namespace {

// Default for --timeout in diagnose; one value bounds both opening the session and the
// verification over it.
constexpr base::Duration kDefaultVerificationTimeout = std::chrono::seconds(20);
constexpr base::Duration kDefaultSoakDuration = std::chrono::hours(24);
// 168 hours is seven days, the "7d" ceiling named in the --duration help and error text.
constexpr base::Duration kMaxSoakDuration = std::chrono::hours(168);
constexpr base::Duration kDefaultSoakInterval = std::chrono::minutes(1);
// --interval must lie within [kMinSoakInterval, kMaxSoakInterval], both ends allowed, as runSoak
// checks.
constexpr base::Duration kMinSoakInterval = std::chrono::seconds(1);
constexpr base::Duration kMaxSoakInterval = std::chrono::hours(1);

// Leaves the key out entirely for an empty text, so a record line never carries a key with "" as
// its value.
void putText(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// One attempt, as written.
struct soakRecord {
  // Numbered from 1, because observeSessions sets it to summary.attempts + 1 before counting the
  // attempt.
  int64_t attempt = 0;
  std::string time;  // start, RFC 3339 UTC with up to nine fraction digits
  int64_t durationMillis = 0;
  bool verified = false;
  std::string sessionID;
  std::string curve;
  std::string profile;
  std::string error;
};

// The attempt's JSON line, keys in their fixed order, empty texts left out,
// "<", ">" and "&" escaped.
std::string soakRecordLine(const soakRecord& r) {
  nlohmann::ordered_json j;
  j["type"] = "verification";
  j["attempt"] = r.attempt;
  j["time"] = r.time;
  j["duration_ms"] = r.durationMillis;
  j["verified"] = r.verified;
  putText(j, "session_id", r.sessionID);
  putText(j, "curve", r.curve);
  putText(j, "profile", r.profile);
  putText(j, "error", r.error);
  return base::EncodeJSONLine(j);
}

}  // namespace

// Written once after the loop; "completed" stays false when a signal ended the run, so a reader
// can tell a full soak from a cut one.
std::string soakSummaryLine(const soakSummary& s) {
  nlohmann::ordered_json j;
  j["type"] = "summary";
  j["completed"] = s.completed;
  j["attempts"] = s.attempts;
  j["verified"] = s.verified;
  j["failures"] = s.failures;
  j["duplicate_sessions"] = s.duplicateSessions;
  return base::EncodeJSONLine(j);
}

// Runs verifications until `duration` has passed on the steady clock or `run` ends, writing one
// line per attempt to `out`. The pause starts after an attempt's line is written, so attempts are
// spaced by their own duration plus `interval`. Each attempt's session ID must be new for it to
// count as verified.
soakSummary observeSessions(const base::Context& run, base::Duration duration, base::Duration interval,
                            base::Duration attempt_timeout, const SoakEnv& env, std::ostream& out) {
  soakSummary summary;
  // Every session ID that has verified so far; a repeat is counted as a duplicate, never as a
  // second success.
  std::set<std::string> seen;
  const auto end = env.clocks.steady->Now() + duration;
  for (;;) {
    soakRecord record;
    record.attempt = summary.attempts + 1;
    // The wall clock stamps the record, while the steady clock measures durations and the end, so
    // a wall clock step does not lengthen or shorten the soak.
    record.time = base::FormatRFC3339Nano(env.clocks.wall->Now());
    const auto start = env.clocks.steady->Now();
    // Derived from `run`, so a signal also cancels the verification in flight, not just the wait
    // between attempts.
    auto [attempt_ctx, cancel] = base::WithTimeout(run, attempt_timeout);
    const admincore::Verification v = env.verify(attempt_ctx);
    cancel();
    record.durationMillis = std::chrono::duration_cast<std::chrono::milliseconds>(env.clocks.steady->Now() - start).count();
    record.verified = v.Verified;
    record.sessionID = v.SessionID;
    record.curve = v.Curve;
    record.profile = v.Profile;
    record.error = v.Error;

    // A verification with no session ID cannot be checked for reuse, so it counts as a failure
    // even when Verified is set.
    if (!v.Verified || v.SessionID.empty()) {
      ++summary.failures;
    } else if (!seen.insert(v.SessionID).second) {
      ++summary.duplicateSessions;
      // The written line reports the duplicate as unverified, and kErrDuplicateSession replaces
      // whatever error text the verification returned.
      record.verified = false;
      record.error = std::string(kErrDuplicateSession);
    } else {
      ++summary.verified;
    }
    // Counted after classification, so attempts always equals failures + duplicateSessions +
    // verified.
    ++summary.attempts;
    (void)WriteText(out, soakRecordLine(record));

    // A signal wins over the end of the duration when both have come.
    if (run.Done()) return summary;
    // Read after the line is written, so writing time counts against the duration.
    const auto now = env.clocks.steady->Now();
    if (now >= end) {
      summary.completed = true;
      return summary;
    }
    // When one more interval would reach or pass the end, the loop waits only until the end and
    // stops without another attempt. Example: with a 10m duration and a 1m interval, an attempt
    // ending at 9m30s leads to a wait until 10m, then completed = true.
    const bool last = now + interval >= end;
    // A false return means `run` ended during the wait, so the summary goes back with completed
    // still false.
    if (!env.waitUntil(run, last ? end : now + interval)) return summary;
    if (last) {
      summary.completed = true;
      return summary;
    }
  }
}

// One verification over a freshly opened session. On success it prints a single "verified
// session=… curve=… profile=…" line; on any failure it returns a plain error.
base::Status runDiagnose(const Args& words) {
  base::FlagSet flags("diagnose");
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, admincore::kAdminNodeName, &local);
  std::string relay, route, token_file, relay_ca, relay_server_name, agent_subject, agent_instance;
  base::Duration timeout{};
  flags.StringVar(&relay, "relay", "", "wss:// relay URL");
  flags.StringVar(&route, "route", "", "opaque route id");
  flags.StringVar(&token_file, "token-file", "", "0600 relay token file");
  flags.StringVar(&relay_ca, "relay-ca", "", "optional PEM relay CA");
  flags.StringVar(&relay_server_name, "relay-server-name", "", "optional relay TLS server name");
  flags.StringVar(&agent_subject, "agent-subject", "", "exact paired Agent subject");
  flags.StringVar(&agent_instance, "agent-instance", "", "exact paired Agent instance");
  flags.DurationVar(&timeout, "timeout", kDefaultVerificationTimeout, "overall timeout");
  if (auto st = flags.Parse(words); !st) return st;
  // The remaining relay flags are optional, but without these three no session can be opened.
  if (relay.empty() || route.empty() || token_file.empty())
    return base::Fail("--relay, --route, and --token-file are required");
  if (timeout <= base::Duration::zero()) return base::Fail("--timeout must be positive");

  // The time-out bounds the opening and the whole verification alike.
  adminSessionFlags session{local, relay, route, token_file, relay_ca, relay_server_name,
                            timeout, agent_subject, agent_instance};
  // Any error here comes from the settings themselves and is reported before any connection is
  // tried.
  auto client = session.client();
  if (!client) return base::Fail(client.error());
  // Built from Background with no signal context: only the timeout can end this verification
  // early.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  const admincore::Verification v = admincore::Diagnose(*client, ctx);
  cancel();
  // A verification that did not succeed is returned as its own error status, and nothing is
  // printed to stdout.
  if (auto failed = v.ErrorOrNil(); !failed) return failed;
  return WriteText(std::cout, fmt::format("verified session={} curve={} profile={}\n", v.SessionID, v.Curve, v.Profile));
}

// Repeats diagnose-style verifications for --duration and prints a JSON line per attempt plus a
// summary line. It exits with an error on interruption, on any failed attempt, or on any reused
// session ID.
base::Status runSoak(const Args& words) {
  base::FlagSet flags("soak");
  flags.SetOutput(&std::cerr);
  adminSessionFlags session;
  addAdminSessionFlags(flags, &session);
  base::Duration duration{}, interval{};
  flags.DurationVar(&duration, "duration", kDefaultSoakDuration, "total observation duration (maximum 7d)");
  flags.DurationVar(&interval, "interval", kDefaultSoakInterval, "pause between endpoint verification attempts");
  if (auto st = flags.Parse(words); !st) return st;
  // Zero is excluded and 7d is included, despite "between" in the message.
  if (duration <= base::Duration::zero() || duration > kMaxSoakDuration)
    return base::Fail("--duration must be between zero and 7d");
  if (interval < kMinSoakInterval || interval > kMaxSoakInterval)
    return base::Fail("--interval must be between 1s and 1h");
  auto client = session.client();
  if (!client) return base::Fail(client.error());

  // `run` ends on a signal; stop_signals must run once observation is over.
  auto [run, stop_signals] = platform::NotifyContext(base::Background());
  SoakEnv env;
  // Captures `client` by reference; this is valid because `client` lives in this scope until after
  // observeSessions returns.
  env.verify = [&client](const base::Context& ctx) { return admincore::Diagnose(*client, ctx); };
  env.clocks = client->Clocks();
  // Inverted so that true means the deadline was reached and false means `ctx` ended first, which
  // is what observeSessions expects.
  env.waitUntil = [](const base::Context& ctx, base::SteadyClock::TimePoint until) { return !ctx.WaitUntil(until); };
  // Each attempt is bounded by the session's connect timeout, not by the interval.
  const soakSummary summary = observeSessions(run, duration, interval, session.connectTimeout, env, std::cout);
  // Read before stop_signals, so the result reflects whether a signal arrived during observation.
  const bool interrupted = run.Done();
  stop_signals();
  // The summary is written even for an interrupted run, before the error for that run is returned.
  if (auto st = WriteText(std::cout, soakSummaryLine(summary)); !st) return st;
  if (interrupted) return base::Fail("soak interrupted before the observation duration completed");
  // A soak that ran its full duration still fails when any attempt failed or reused a session ID.
  if (summary.failures > 0 || summary.duplicateSessions > 0)
    return base::Fail(fmt::format("soak completed with {} failures and {} duplicate sessions", summary.failures,
                                  summary.duplicateSessions));
  return base::Ok();
}

}  // namespace brantel::command
