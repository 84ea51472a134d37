/*
 * Runs the Admin's side of a TCP forward. Client validates the request, then writes it and reads
 * the Agent's response on the secure stream, bound to the context's deadlines, before handing both
 * connections to bridge. bridge runs one thread per direction, each copying through a countWriter
 * that reserves every chunk from one budget both directions share. A Results queue tells bridge
 * which direction ended first; a failure there cancels the bridge's context, and the deadline
 * scopes then cut the other direction. Nothing here closes a connection; each direction only
 * half-closes its destination.
 */
#include "internal/tunnel/tunnel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/netio/deadline_scope.h"
#include "internal/protocol/protocol.h"
#include "internal/tunnel/internal.h"

namespace brantel::tunnel {
namespace {

// Each read becomes one countWriter chunk, so the budget is reserved at most 32 KiB at a time.
constexpr size_t kCopyBuffer = 32 * 1024;

// The two directions' results in the order they ended.
class Results {
 public:
  // bridge is the only thread that waits, so waking one waiter is enough.
  void put(Status st) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(st));
    cv_.notify_one();
  }
  // Blocks until a result is queued. bridge calls it exactly twice, matching the two puts.
  Status take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty(); });
    Status st = std::move(items_.front());
    items_.pop_front();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> items_;
};

// Source to destination until the source's end (no error) or a failure.
Status copyAll(netio::Conn& src, countWriter& dst) {
  // EOF from the source is returned as success so a normal end is not reported as a failure. Any
  // other read error, or any write failure including the byte limit, stops the copy.
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) return base::Ok();
      return base::Fail(n.error());
    }
    if (auto st = dst.Write(std::span<const uint8_t>(buf.data(), *n)); !st) return base::Fail(st.error());
  }
}

// Only connections offering the CloseWriter facet are half-closed. The result is ignored, since
// the direction has already ended.
void halfClose(netio::Conn& conn) {
  if (auto* cw = netio::FacetOf<netio::CloseWriter>(conn)) (void)cw->CloseWrite();
}

}  // namespace

const Error& ErrByteLimit() {
  static const Error e{"TCP forward exceeded session byte limit"};
  return e;
}

bool exactTarget(std::string_view target) {
  auto ap = base::ParseAddrPort(target);
  return ap && ap->port != 0 && ap->String() == target;
}

bool canonicalLoopback(std::string_view listen) {
  auto ap = base::ParseAddrPort(listen);
  return ap && ap->IsLoopback() && ap->String() == listen;
}

Status validateRequest(const Request& req) {
  if (req.Version != kVersion || req.RequestID.empty() || req.RequestID.size() > kMaxRequestIDLength ||
      !exactTarget(req.Target))
    return base::Fail("TCP forward requires an exact canonical IP:port target");
  return base::Ok();
}

bool isClosed(const Error& err) {
  return base::Is(err, base::ErrClosed()) || base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrEOF());
}

// Reserves the chunk before writing anything. A failed compare_exchange_weak reloads `used`, so
// the check reruns against the latest total from both directions. Writing the check as size >
// limit - used avoids overflowing the sum. For example, with 10 bytes left an 11-byte chunk is
// refused and the budget is unchanged. Reserved bytes stay counted even if the write later fails,
// while written_ counts only what the destination took.
Result<size_t> countWriter::Write(std::span<const uint8_t> data) {
  const auto size = static_cast<int64_t>(data.size());
  int64_t used = budget_.load();
  do {
    if (size > kSessionByteLimit - used) return base::Fail(ErrByteLimit());
  } while (!budget_.compare_exchange_weak(used, used + size));
  size_t done = 0;
  while (done < data.size()) {
    auto n = dst_.Write(data.subspan(done));
    if (!n) {
      written_ += static_cast<int64_t>(done);
      return base::Fail(n.error());
    }
    // A write of 0 bytes without an error would loop forever, so it ends as a short write.
    if (*n == 0) {
      written_ += static_cast<int64_t>(done);
      return base::Fail(base::ErrShortWrite());
    }
    done += *n;
  }
  written_ += size;
  return data.size();
}

Outcome bridge(const base::Context& ctx, std::shared_ptr<netio::Conn> local, std::shared_ptr<netio::Conn> secure) {
  // The derived context lets the bridge cut itself without ending `ctx`. The deadline scopes tie
  // both connections' blocked I/O to it.
  auto [bridged, cancel] = base::WithCancel(ctx);
  // Every blocked read or write on either side fails at once when the
  // bridge is cut.
  netio::DeadlineScope cut_local(bridged, *local);
  netio::DeadlineScope cut_secure(bridged, *secure);

  // The budget and writers live on this frame; both threads are joined before return, so their
  // references stay valid.
  std::atomic<int64_t> budget{0};
  countWriter toAgent(*secure, budget), fromAgent(*local, budget);
  Results done;
  // After its copy ends, each direction half-closes its destination so the far side sees end of
  // stream. The other direction can keep running.
  std::jthread up([&] {
    Status st = copyAll(*local, toAgent);
    halfClose(*secure);
    done.put(std::move(st));
  });
  std::jthread down([&] {
    Status st = copyAll(*secure, fromAgent);
    halfClose(*local);
    done.put(std::move(st));
  });

  // Only a failure cancels. A normal end leaves the other direction running, so a half-closed
  // forward keeps flowing.
  Status first = done.take();
  if (!first) cancel();
  Status second = done.take();
  up.join();
  down.join();
  // Releases the derived context even when both directions ended normally.
  cancel();

  // The first failure in order of ending that is not a normal end is reported. A first direction
  // that ended with ErrClosed still cancels, and the second's error is then returned unless it too
  // counts as normal.
  Outcome out{toAgent.Written(), fromAgent.Written(), base::Ok()};
  if (!first && !isClosed(first.error()))
    out.Result = std::move(first);
  else if (!second && !isClosed(second.error()))
    out.Result = std::move(second);
  return out;
}

Outcome Client(const base::Context& ctx, std::shared_ptr<netio::Conn> local, std::shared_ptr<netio::Conn> secure,
               std::string_view request_id, std::string_view target) {
  // The request is validated before anything is written, so a bad target leaves the stream
  // untouched.
  Request req{kVersion, std::string(request_id), std::string(target)};
  if (auto st = validateRequest(req); !st) return Outcome{0, 0, base::Fail(st.error())};

  // The exchange is bound to the context like the bridge after it.
  Response resp;
  {
    netio::DeadlineScope exchange(ctx, *secure);
    // Report is given the failed I/O's error and returns what the outcome carries. A cancelled
    // wait for the answer comes back as ErrCanceled.
    auto failed = [&](const Error& err) { return Outcome{0, 0, base::Fail(exchange.Report(err))}; };
    if (auto st = protocol::Write(*secure, req); !st) return failed(st.error());
    if (auto st = protocol::Read(*secure, resp); !st) return failed(st.error());
    // The context ended during the exchange, after the answer was read.
    if (auto ended = ctx.Err()) return Outcome{0, 0, base::Fail(*ended)};
  }
  // A version-2 response is refused even when OK, and its Code is still put in the message.
  if (resp.Version != kVersion || !resp.OK) return Outcome{0, 0, base::Fail("TCP forward rejected: " + resp.Code)};
  return bridge(ctx, std::move(local), std::move(secure));
}

}  // namespace brantel::tunnel
