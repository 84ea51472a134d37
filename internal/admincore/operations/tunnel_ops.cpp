// Agent tunnels and single forwarded connections: the TCP forward protocol
// on one audited session of stream type "tcp-forward" per connection.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/admincore/opener/audit_events.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/defer.h"
#include "internal/base/task_group.h"
#include "internal/tunnel/tunnel.h"

namespace brantel::admincore {
namespace {

bool validDuration(std::chrono::nanoseconds d) { return d > std::chrono::nanoseconds::zero() && d <= kMaxTunnelDuration; }

// A tunnel's accept loop (see StartTunnel): no error once `ctx` has ended
// or the listener was closed, else the accept error.
Status serveTunnel(const Opener& client, const base::Context& ctx, const std::shared_ptr<netio::Listener>& listener,
                   const std::string& target, std::chrono::nanoseconds duration, const ForwardFailureFunc& on_failure);

// One forwarded connection on its own "tcp-forward" session, for at most
// `duration`, audited: "started" (its failure ends the forward before
// the request), then "completed" with the byte count, or "failed" with
// "forward-failed" and the bytes moved (a failed record joined after the
// forward's error).
Status forward(const Opener& client, const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
               std::string_view target, std::chrono::nanoseconds duration);

}  // namespace

struct TunnelService::Private {};

TunnelService::TunnelService(Private, TunnelInfo info, std::shared_ptr<netio::Listener> listener,
                             base::CancelFunc cancel)
    : info_(std::move(info)), listener_(std::move(listener)), cancel_(std::move(cancel)) {}

Status TunnelService::Close() {
  // The listener first, so that its close result is this call's own, not
  // a second close after the context's watcher.
  Status closed = listener_->Close();
  cancel_();
  return closed;
}

Status TunnelService::Drain(std::chrono::nanoseconds limit) {
  Status closed = listener_->Close();
  auto [timer, stop_timer] = base::WithTimeout(base::Background(), limit);
  auto cut = base::AfterFunc(timer, cancel_);
  if (server_.joinable()) server_.join();
  cut.Stop();
  stop_timer();
  cancel_();
  return closed;
}

Status TunnelService::Wait() {
  if (server_.joinable()) server_.join();
  return result_;
}

TunnelService::~TunnelService() {
  cancel_();
  if (server_.joinable()) server_.join();
}

Result<std::shared_ptr<TunnelService>> StartTunnel(const Opener& client, const base::Context& ctx,
                                                   std::string_view listen, std::string_view target,
                                                   std::chrono::nanoseconds duration, ForwardFailureFunc on_failure) {
  if (!tunnel::canonicalLoopback(listen)) return base::Fail("listen address must be a canonical loopback IP:port");
  if (!tunnel::exactTarget(target)) return base::Fail("target must be a canonical exact IP:port");
  if (!validDuration(duration)) return base::Fail("tunnel duration must be between zero and 30 minutes");
  auto local = client.load();
  if (!local) return base::Fail(local.error());
  auto record = client.pairedAgent(*local);
  if (!record) return base::Fail(record.error());
  if (auto s = delegationInWindow(*record, client.Clocks().wall->Now()); !s) return base::Fail(s.error());
  const auto& targets = record->Permissions.TCPTargets;
  if (std::find(targets.begin(), targets.end(), target) == targets.end())
    return base::Fail(fmt::format(
        "target-not-authorized: device {} does not authorize {} for direct Agent forwarding; use an authorized "
        "target or an enabled Owner SSH forward; the global Owner switch does not change Agent pairing permissions",
        record->Peer.SubjectID, target));

  auto [tunnel_ctx, cancel] = base::WithCancel(ctx);
  auto listener = netio::Listener::ListenTCP(listen);
  if (!listener) {
    cancel();
    return base::Fail(listener.error());
  }
  std::shared_ptr<netio::Listener> shared = std::move(*listener);
  auto service = std::make_shared<TunnelService>(
      TunnelService::Private{}, TunnelInfo{"agent", shared->Addr().String(), std::string(target)}, shared, cancel);
  service->server_ = std::thread(
      [client = client.share(), tunnel_ctx = tunnel_ctx, shared, target = std::string(target), duration, on_failure,
       raw = service.get()] { raw->result_ = serveTunnel(*client, tunnel_ctx, shared, target, duration, on_failure); });
  return service;
}

namespace {

Status serveTunnel(const Opener& client, const base::Context& ctx, const std::shared_ptr<netio::Listener>& listener,
                   const std::string& target, std::chrono::nanoseconds duration, const ForwardFailureFunc& on_failure) {
  auto watcher = base::AfterFunc(ctx, [listener] { (void)listener->Close(); });
  // The forwards: at most kTunnelConnectionSlots at a time, each thread
  // joined before the tunnel returns, so that none is still exiting (its
  // thread-local state being torn down) when the process may end. A
  // connection over the limit, or one no thread can be made for, is closed.
  base::TaskGroup forwards(
      base::TaskGroup::Options{.what = "tunnel forward", .limit = kTunnelConnectionSlots, .on_idle = {}});
  Error accept_error = base::ErrClosed();
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      accept_error = conn.error();
      break;
    }
    auto started = forwards.Start([client = client.share(), ctx, conn = *conn, target, duration, on_failure] {
      // The connection's lifetime, taken here too so that a forward cut by
      // the tunnel's end or by that lifetime (a stop, not a fault) is told
      // apart from one that failed on its own: only that one is reported.
      auto [lifetime, end_lifetime] = base::WithTimeout(ctx, duration);
      if (auto st = forward(*client, lifetime, conn, target, duration); !st && on_failure && !lifetime.Done())
        on_failure(st.error());
      end_lifetime();
      (void)conn->Close();
    });
    if (!started) (void)(*conn)->Close();
  }
  forwards.Wait();
  watcher.Stop();
  if (ctx.Done() || base::Is(accept_error, base::ErrClosed())) return base::Ok();
  return base::Fail(accept_error);
}

}  // namespace

namespace {

Status forward(const Opener& client, const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
               std::string_view target, std::chrono::nanoseconds duration) {
  auto [fctx, cancel] = base::WithTimeout(ctx, duration);
  base::Defer canceller([&f = cancel] { f(); });
  auto opened = client.Open(fctx, session::kStreamTCPForward);
  if (!opened) return base::Fail(opened.error());
  base::Defer closer([&s = *opened] { (void)s.Close(); });
  const SecureSession& s = *opened;

  auto id = NewRequestID();
  if (!id) return base::Fail(id.error());
  auto writer = client.auditWriter(s.Local);
  if (!writer) return base::Fail(writer.error());
  audit::Event base_event = sessionAuditEvent(s, "tcp-forward");
  base_event.RequestID = *id;
  if (auto st = writer->Record(withResult(base_event, "started", "", 0)); !st) return base::Fail(st.error());

  tunnel::Outcome out = tunnel::Client(fctx, std::move(conn), s.Secure, *id, target);
  const int64_t bytes = out.Sent + out.Received;
  if (!out.Result) {
    auto recorded = writer->Record(withResult(base_event, "failed", "forward-failed", bytes));
    if (!recorded) return base::Fail(base::Join({out.Result.error(), recorded.error()}));
    return base::Fail(out.Result.error());
  }
  return writer->Record(withResult(base_event, "completed", "", bytes));
}

}  // namespace

Status ForwardTCP(const Opener& client, const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
                  std::string_view target, std::chrono::nanoseconds duration) {
  if (!tunnel::exactTarget(target) || !validDuration(duration))
    return base::Fail("invalid exact TCP target or duration");
  return forward(client, ctx, std::move(conn), target, duration);
}

}  // namespace brantel::admincore
