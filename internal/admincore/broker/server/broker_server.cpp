// The broker's server side: the accept loop and one served connection.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/admincore/broker/server/server.h"
#include "internal/admincore/pool/pool.h"
#include "internal/aiauth/policy.h"
#include "internal/base/stagetrace.h"
#include "internal/base/task_group.h"
#include "internal/netio/deadline_scope.h"
#include "internal/netio/direct_writer.h"
#include "internal/netio/socket.h"
#include "internal/platform/filelock.h"
#include "internal/platform/memory.h"
#include "internal/protocol/protocol.h"

namespace brantel::admincore {
namespace {

// How long the broker stays without a connection after some work before
// it gives the memory that work freed back to the kernel: long enough that
// operations in quick succession keep reusing it.
constexpr std::chrono::seconds kQuietTrimDelay{1};

int64_t unixNanos(base::WallClock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool knownStream(std::string_view stream) {
  return std::find(kBrokerStreamTypes.begin(), kBrokerStreamTypes.end(), stream) != kBrokerStreamTypes.end();
}

void answerError(netio::Conn& conn, std::string text) {
  brokerResponse r;
  r.Version = kBrokerVersion;
  r.Error = std::move(text);
  (void)protocol::Write(conn, r);
}

// Copies until end of stream (ok) or a failure of either side. The buffer
// takes whatever has queued up on either side (a stream holds up to its
// window), so that bulk data costs one system call on the client's socket
// and one hand-over to the stream per quarter MiB rather than per record.
// Its pages are touched only as far as data fills them: an idle stream
// costs no memory for it.
Status copyBytes(netio::Conn& from, netio::Conn& to) {
  constexpr size_t kCopyBuffer = 256 * 1024;
  const auto storage = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  const std::span<uint8_t> buf(storage.get(), kCopyBuffer);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) return base::Ok();
      return base::Fail(n.error());
    }
    if (*n == 0) continue;
    if (auto s = base::WriteFull(to, std::span<const uint8_t>(buf.data(), *n)); !s) return s;
  }
}

// Passes an end of stream on as a half-close where the stream has one.
bool halfClose(netio::Conn& conn) {
  auto* cw = netio::FacetOf<netio::CloseWriter>(conn);
  return cw != nullptr && cw->CloseWrite().has_value();
}

// What the stream's watcher thread runs once the stream's context has
// ended: the closing of the relayed connections, while they are relayed.
// A thread rather than a context callback: closing the session's carrier
// may wait on the network.
struct StreamClosing {
  std::mutex mu;
  std::function<void()> close;

  void run() {
    std::lock_guard lk(mu);
    if (close) close();
  }
  void set(std::function<void()> fn) {
    std::lock_guard lk(mu);  // waits for a closing that is running
    close = std::move(fn);
  }
};

// Copies both ways between the client's connection and the session. An end
// of stream in one direction is passed on as a half-close and the other
// direction goes on; the session ends when both have ended, at once when a
// direction fails or cannot pass the half-close on, and when `stream_ctx`
// ends (deadline, stop, signal, policy): the watcher runs `closing` then.
void relayStream(const base::Context& stream_ctx, const base::CancelFunc& end_stream,
                 const std::shared_ptr<netio::Conn>& conn, const BrokeredSession& s, StreamClosing& closing) {
  std::once_flag closed;
  auto closeAll = [&] {
    std::call_once(closed, [&] {
      (void)conn->Close();
      if (s.Carrier) (void)s.Carrier->Close();
      if (s.Secure && s.Secure != s.Carrier) (void)s.Secure->Close();
    });
  };
  closing.set(closeAll);
  // The watcher may have looked before the closing was there.
  if (stream_ctx.Done()) closeAll();
  // The copies below do nothing else while their bytes go out, and a
  // multiplexed stream's bytes then go out on their threads: for every
  // batch of a bulk transfer, and for every window update, one hand-over to
  // the session's writer thread less. A copy held up by a stuck parent ends
  // with the parent (its keep-alive).
  if (auto* direct = netio::FacetOf<netio::DirectWriter>(*s.Secure)) direct->SetDirectWrites(true);
  std::thread up([&] {
    if (!copyBytes(*conn, *s.Secure) || !halfClose(*s.Secure)) closeAll();
  });
  if (!copyBytes(*s.Secure, *conn) || !halfClose(*conn)) closeAll();
  up.join();
  end_stream();
  closing.set(nullptr);
  closeAll();
}

// The defaults of every hook left empty.
BrokerHooks DefaultBrokerHooks(BrokerHooks hooks) {
  if (!hooks.open)
    hooks.open = [](const base::Context& ctx, const Client& client, std::string_view stream) -> Result<BrokeredSession> {
      auto s = client.Open(ctx, stream);
      if (!s) return base::Fail(s.error());
      return BrokeredSession{s->Info, s->Carrier, s->Secure};
    };
  if (!hooks.enforcement) hooks.enforcement = [] { return aiauth::EnforcementEnabled(); };
  if (!hooks.pooled_parents) hooks.pooled_parents = [] { return ProcessSessionPool().activeParents(); };
  return hooks;
}

// Serves one accepted connection (closed by the caller afterwards); `stop`
// stops the whole broker.
void serveBrokerConnection(const base::Context& ctx, const std::shared_ptr<netio::Conn>& conn,
                           const std::function<void()>& stop, const BrokerHooks& hooks) {
  // The request and the answers to it are exchanges bounded by their own
  // time-out; the relayed stream afterwards by the stream's deadline.
  std::optional<netio::DeadlineScope> exchange;
  exchange.emplace(ctx, *conn, kBrokerExchangeTimeout);
  brokerRequest req;
  if (!protocol::Read(*conn, req)) return;
  base::StageSpan prepare("broker-prepare");

  if (req.Version == kBrokerVersion && (req.Control == kControlStatus || req.Control == kControlStop)) {
    brokerResponse r;
    r.Version = kBrokerVersion;
    r.Parents = hooks.pooled_parents();
    (void)protocol::Write(*conn, r);
    // A stop stops, whether or not its answer could be delivered.
    if (req.Control == kControlStop) stop();
    return;
  }

  if (auto on = hooks.enforcement(); !on || *on) {
    answerError(*conn, std::string(kBrokerAIRefusal));
    return;
  }
  exchange.reset();

  const auto wall_now = hooks.clocks.wall->Now();
  const auto steady_now = ctx.Now();
  const int64_t now_ns = unixNanos(wall_now);
  const int64_t max_ns = unixNanos(wall_now + kBrokerMaxStreamLifetime);
  if (req.Version != kBrokerVersion || !knownStream(req.Stream) || req.Deadline < now_ns || req.Deadline > max_ns)
    return;
  const auto deadline = steady_now + std::chrono::nanoseconds(req.Deadline - now_ns);

  admincore::Config config = std::move(req.Config);
  config.Reuse = true;
  config.BrokerSocket.clear();
  config.ConnectTimeout = kBrokerConnectTimeout;
  auto client = New(std::move(config), hooks.clocks, &ProcessSessionPool());

  prepare.End();
  auto [stream_ctx, cancel_stream] = base::WithDeadline(ctx, deadline);
  // The stream's one watcher: it checks the policy while the stream lives
  // and closes the relayed connections when the stream's context ends; it
  // ends with the stream or when asked to stop (its destruction),
  // whichever comes first.
  StreamClosing closing;
  std::jthread policy([&, stream_ctx = stream_ctx, cancel_stream = cancel_stream](std::stop_token stop) {
    auto [watch_ctx, end_watch] = base::WithCancel(stream_ctx);
    std::stop_callback on_stop(stop, end_watch);
    while (!watch_ctx.WaitFor(kBrokerPolicyInterval)) {
      auto on = hooks.enforcement();
      if (!on || *on) {
        cancel_stream();
        break;
      }
    }
    if (stream_ctx.Done()) closing.run();
  });
  struct EndStream {
    base::CancelFunc& cancel;
    ~EndStream() { cancel(); }
  } end_stream{cancel_stream};

  base::StageSpan open_span("broker-open");
  Result<BrokeredSession> opened = client ? hooks.open(stream_ctx, *client, req.Stream)
                                          : Result<BrokeredSession>(base::Fail(client.error()));
  open_span.End();
  // The opening's handshakes and signatures ran deep on this thread's
  // stack; the copying that follows for the stream's life does not.
  platform::ReleaseUnusedStack();
  exchange.emplace(ctx, *conn, kBrokerExchangeTimeout);
  if (!opened) {
    answerError(*conn, opened.error().Text());
    return;
  }
  BrokeredSession session = std::move(*opened);
  if (!session.Secure) session.Secure = session.Carrier;
  if (!session.Carrier) session.Carrier = session.Secure;
  brokerResponse r;
  r.Version = kBrokerVersion;
  r.Info = session.Info;
  if (!protocol::Write(*conn, r)) {
    (void)session.Carrier->Close();
    return;
  }
  exchange.reset();
  netio::DeadlineScope relayed(stream_ctx, *conn);
  relayStream(stream_ctx, cancel_stream, conn, session, closing);
}

}  // namespace

Status ServeBroker(const base::Context& ctx, const std::string& socket_path) {
  return ServeBroker(ctx, socket_path, BrokerHooks{});
}

Status ServeBroker(const base::Context& ctx, const std::string& socket_path, BrokerHooks hooks) {
  hooks = DefaultBrokerHooks(std::move(hooks));
  const size_t slash = socket_path.find_last_of('/');
  if (socket_path.empty() || socket_path[0] != '/' || socket_path.substr(slash + 1) != kBrokerSocketName)
    return base::Fail(std::string(kErrInvalidBrokerSocket));
  if (auto s = privateBrokerPath(slash == 0 ? "/" : socket_path.substr(0, slash), false); !s) return s;

  // The lock before the socket, and (declared first) released after it
  // is gone, so that a launcher that can take the lock knows any socket
  // file at the path to be nobody's.
  auto lock = platform::FileLock::Open(brokerLockPath(socket_path));
  if (!lock) return base::Fail(lock.error());
  auto locked = lock->TryLock();
  if (!locked) return base::Fail(locked.error());
  // Another broker owns the path: the failure a listen on its socket gives.
  if (!*locked) return base::Fail(base::Wrap("listen unix " + socket_path, base::ErrnoError(EADDRINUSE, "bind")));
  auto listener = netio::Listener::ListenUnix(socket_path, 0600);
  if (!listener) return base::Fail(listener.error());

  auto [serve_ctx, cancel] = base::WithCancel(ctx);

  // The loop's accept wait, which the last connection to end cuts short,
  // so that the loop then gives the freed memory back once no connection
  // has come for a while.
  struct Wake {
    std::mutex mu;
    base::CancelFunc end;  // ends the loop's current accept wait
  } wake;
  // Connections over the limit, and any that no thread can be made for, are
  // refused: closed at once and not served.
  base::TaskGroup tasks(base::TaskGroup::Options{
      .what = "broker connection", .limit = kBrokerMaxConnections, .on_idle = [&wake] {
        std::lock_guard lk(wake.mu);
        if (wake.end) wake.end();
      }});

  Error accept_error("");
  bool worked = false;  // connections came since the memory was last given back
  for (;;) {
    base::Context wait;
    base::CancelFunc end_wait;
    bool quiet = false;
    {
      std::lock_guard lk(wake.mu);
      quiet = worked && tasks.Running() == 0;
      std::tie(wait, end_wait) = quiet ? base::WithTimeout(serve_ctx, kQuietTrimDelay) : base::WithCancel(serve_ctx);
      wake.end = quiet ? base::CancelFunc{} : end_wait;
    }
    auto accepted = (*listener)->Accept(wait);
    // Read before end_wait, which ends the wait itself: an accept that
    // failed on its own (out of descriptors, say) must end the loop, not
    // be taken for a wake-up and retried at once for ever.
    const bool wait_ended = wait.Done();
    {
      std::lock_guard lk(wake.mu);
      wake.end = {};
    }
    end_wait();
    if (!accepted) {
      if (!serve_ctx.Done() && wait_ended) {
        // Woken by the last task, or quiet for the delay.
        if (quiet) {
          // Only this loop starts tasks, and none ran: this joins the
          // thread that ended last, whose stack goes back too.
          tasks.Wait();
          platform::ReturnFreedMemory();
          worked = false;
        }
        continue;
      }
      accept_error = accepted.error();
      break;
    }
    worked = true;
    std::shared_ptr<netio::Conn> conn = *accepted;
    if (!sameBrokerUser(*conn)) {
      (void)conn->Close();
      continue;
    }
    auto started = tasks.Start([&hooks, conn, serve_ctx = serve_ctx, cancel = cancel] {
      serveBrokerConnection(serve_ctx, conn, cancel, hooks);
      (void)conn->Close();
    });
    if (!started) (void)conn->Close();
  }
  const bool ended = serve_ctx.Done();
  cancel();
  tasks.Wait();
  // The served streams are over; the pooled parents go with the broker.
  ProcessSessionPool().Close();
  (void)(*listener)->Close();  // removes the socket file if it is still ours
  if (ended) return base::Ok();
  return base::Fail(accept_error);
}

}  // namespace brantel::admincore
