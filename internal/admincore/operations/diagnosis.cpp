// The diagnosis of one paired Agent: a "diagnostic" session, one timed
// challenge, a new session after failures that a new session may cure.
#include "internal/admincore/operations/diagnosis.h"

#include <optional>

#include "internal/admincore/opener/retry.h"
#include "internal/admincore/operations/internal.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/rfc3339.h"
#include "internal/netio/deadline_scope.h"
#include "internal/session/diagnostic/diagnostic.h"

namespace brantel::admincore {
namespace {

std::string checkedAt(const DiagnosisEnv& env) { return base::FormatRFC3339(env.clocks.wall->Now()); }

// The session fields of a record for an opened session.
Verification onlineRecord(const session::Info& info) {
  Verification v;
  v.Online = true;
  v.PathState = info.PathState;
  v.Transport = info.Transport;
  v.PathReason = info.PathReason;
  v.ParentSessionID = info.ParentSessionID;
  v.SessionID = info.SessionID;
  v.Curve = info.Curve;
  v.Profile = info.Profile;
  return v;
}

// One challenge on the session, bounded by ctx: its end fails the challenge
// at once. The elapsed time on success; a failure that ctx caused reports
// ctx's error.
base::Result<std::chrono::nanoseconds> timedChallenge(const base::Context& ctx, const DiagnosisEnv& env,
                                                      SecureSession& s) {
  std::optional<netio::DeadlineScope> bounded;
  if (s.Secure) bounded.emplace(ctx, *s.Secure);
  const auto start = env.clocks.steady->Now();
  base::Status answered =
      s.Secure ? session::RunDiagnosticStreamClient(*s.Secure) : base::Status(base::Fail(base::ErrClosed()));
  const auto elapsed = env.clocks.steady->Now() - start;
  bounded.reset();
  (void)s.Close();
  if (!answered) return base::Fail(base::ContextErrorOr(ctx, answered.error()));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace

base::Status Verification::ErrorOrNil() const {
  if (Error.empty()) return base::Ok();
  return base::Fail("verification failed: " + Error);
}

Verification diagnose(const base::Context& ctx, const DiagnosisEnv& env) {
  Verification v;
  for (;;) {
    if (auto ended = ctx.Err()) {
      if (v.Error.empty()) v.Error = ended->Text();
      v.CheckedAt = checkedAt(env);
      return v;
    }
    auto opened = env.open(ctx);
    if (!opened) {
      Verification failed;
      failed.Error = opened.error().Text();
      failed.CheckedAt = checkedAt(env);
      return failed;
    }
    v = onlineRecord(opened->Info);
    auto elapsed = timedChallenge(ctx, env, *opened);
    if (elapsed) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*elapsed).count();
      v.EndpointRTTMillis = static_cast<double>(micros) / 1000.0;
      v.Verified = true;
      v.CheckedAt = checkedAt(env);
      return v;
    }
    v.Error = elapsed.error().Text();
    if (!retryableOpenError(elapsed.error()) || !env.wait(ctx, kDiagnosisRetryInterval)) {
      v.CheckedAt = checkedAt(env);
      return v;
    }
  }
}

Verification Diagnose(const Opener& client, const base::Context& ctx) {
  DiagnosisEnv env;
  env.open = [&client](const base::Context& c) { return client.Open(c, session::kStreamDiagnostic); };
  env.clocks = client.Clocks();
  env.wait = waitForRetry;
  return diagnose(ctx, env);
}

}  // namespace brantel::admincore
