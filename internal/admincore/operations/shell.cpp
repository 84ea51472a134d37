// Interactive shells and remote commands: the terminal protocol on one
// audited session of stream type "shell".
#include <utility>

#include "internal/admincore/opener/audit_events.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/defer.h"
#include "internal/base/stagetrace.h"

namespace brantel::admincore {
namespace {

// Whether the caller's context is over. A passed deadline counts even
// before the context's timer has marked it, as for the I/O failures it
// causes: the broker ends a brokered stream at that same deadline, which
// may fail the stream a moment before the timer runs.
bool contextOver(const base::Context& ctx) {
  if (ctx.Done()) return true;
  auto deadline = ctx.Deadline();
  return deadline && ctx.Now() >= *deadline;
}

}  // namespace

Result<ShellResult> Shell(const Opener& client, const base::Context& ctx,
                          const std::function<void(const session::Info&)>& on_verified,
                          terminal::ClientOptions options) {
  base::StageSpan open_span("session-open");
  auto opened = client.Open(ctx, session::kStreamShell);
  if (!opened) return base::Fail(opened.error());
  open_span.End();
  // The session ends with this operation, whatever its outcome.
  base::Defer closer([&s = *opened] { (void)s.Close(); });
  const SecureSession& s = *opened;

  base::StageSpan audit_open("audit-open");
  auto writer = client.auditWriter(s.Local);
  if (!writer) return base::Fail(writer.error());
  audit_open.End();
  const audit::Event base_event = sessionAuditEvent(s, options.Command.empty() ? "shell" : "exec");
  if (auto st = writer->Record(withResult(base_event, "started", "", 0)); !st) return base::Fail(st.error());

  std::function<void()> accepted = std::move(options.OnAccept);
  options.OnAccept = [on_verified, accepted, info = s.Info] {
    if (on_verified) on_verified(info);
    if (accepted) accepted();
  };
  base::StageSpan remote("remote-run");
  auto status = terminal::RunClient(ctx, s.Secure, s.Info, std::move(options));
  remote.End();

  Status recorded = status ? writer->Record(withResult(base_event, "exited", "", 0))
                           : writer->Record(withResult(base_event, "failed",
                                                       contextOver(ctx) ? "client-canceled" : "session-failed", 0));
  if (!status) {
    if (!recorded) return base::Fail(base::Join({status.error(), recorded.error()}));
    return base::Fail(status.error());
  }
  if (!recorded) return base::Fail(recorded.error());
  return ShellResult{*status, s.Info};
}

Result<ShellResult> Exec(const Opener& client, const base::Context& ctx, std::vector<std::string> command,
                         std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                         std::shared_ptr<base::Writer> err) {
  if (command.empty()) return base::Fail("remote exec requires a command");
  terminal::ClientOptions options;
  options.Stdin = std::move(in);
  options.Stdout = std::move(out);
  options.Stderr = std::move(err);
  options.Command = std::move(command);
  return Shell(client, ctx, nullptr, std::move(options));
}

}  // namespace brantel::admincore
