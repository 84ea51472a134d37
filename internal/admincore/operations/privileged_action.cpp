// Privileged actions: one request and its answer on an audited session of
// stream type "privileged-action".
#include <chrono>
#include <utility>

#include "internal/admincore/opener/audit_events.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/defer.h"
#include "internal/privileged/privileged.h"

namespace brantel::admincore {
namespace {

constexpr std::string_view kReasonActionFailed = "action-failed";

// The instant of ctx's steady clock at a Unix second, as `wall` sees it now.
base::Context::TimePoint steadyAt(const base::Context& ctx, const base::WallClock& wall, int64_t unix_second) {
  const auto wall_left = base::WallClock::TimePoint(std::chrono::seconds(unix_second)) - wall.Now();
  return ctx.Now() + std::chrono::duration_cast<base::Context::Clock::duration>(wall_left);
}

// The reason of a failed action: the Agent's code as it sent it, unless the
// audit log could not hold it (a line break, more than 128 bytes): the
// final record must never be lost to a text the Agent chose.
std::string_view failureReason(const std::string& code) {
  if (code.empty() || !audit::ValidText(code)) return kReasonActionFailed;
  return code;
}

}  // namespace

PrivilegedActionOutcome PrivilegedAction(const Opener& client, const base::Context& ctx, std::string_view action,
                                         std::string_view resource, uint16_t limit, base::Duration lifetime) {
  const base::Clocks clocks = client.Clocks();
  privileged::NewRequestResult made = privileged::NewRequest(action, resource, limit, lifetime, clocks.wall->Now());
  if (!made.status) return {{}, made.status};
  const privileged::Request& req = made.request;

  // The whole operation, opening included, ends when the request expires.
  auto [op_ctx, cancel] = base::WithDeadline(ctx, steadyAt(ctx, *clocks.wall, req.ExpiresAtUnix));
  base::Defer cancel_at_end([&fn = cancel] { fn(); });

  auto opened = client.Open(op_ctx, session::kStreamPrivilegedAction);
  if (!opened) return {{}, base::Fail(opened.error())};
  base::Defer closer([&s = *opened] { (void)s.Close(); });
  const SecureSession& s = *opened;

  PrivilegedActionOutcome out;
  out.result.SessionID = s.Info.SessionID;
  out.result.RequestID = req.RequestID;
  out.result.Action = req.Action;
  out.result.Resource = req.Resource;

  auto writer = client.auditWriter(s.Local);
  if (!writer) {
    out.status = base::Fail(writer.error());
    return out;
  }
  audit::Event base_event = sessionAuditEvent(s, "privileged-action");
  base_event.RequestID = req.RequestID;
  base_event.Action = req.Action;
  base_event.Resource = req.Resource;
  if (auto st = writer->Record(withResult(base_event, "started", "", 0)); !st) {
    out.status = st;
    return out;
  }

  privileged::CallResult call = privileged::Call(op_ctx, s.Secure, req, *clocks.wall);
  const privileged::Response& resp = call.response;
  out.result.ExitCode = resp.ExitCode;
  out.result.Stdout = resp.Stdout;
  out.result.Stderr = resp.Stderr;
  out.result.Truncated = resp.Truncated;

  const auto bytes = static_cast<int64_t>(resp.Stdout.size() + resp.Stderr.size());
  Status recorded = call.status ? writer->Record(withResult(base_event, "completed", "", bytes))
                                : writer->Record(withResult(base_event, "failed", failureReason(resp.Code), bytes));
  if (!call.status) {
    out.status = recorded ? call.status : base::Fail(base::Join({call.status.error(), recorded.error()}));
  } else {
    out.status = recorded;
  }
  return out;
}

}  // namespace brantel::admincore
