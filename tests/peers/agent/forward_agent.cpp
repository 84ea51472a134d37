/*
 * Serves the Agent's end of one TCP forward: ServeForward reads the request, refuses it or dials
 * the target, answers, then copies bytes both ways with copyCounting, one direction on a helper
 * thread and the other on the caller's. A watcher thread ties the copy to the context. The cut
 * lambda, shared by all three threads, closes the target and expires the stream's deadline so that
 * blocked reads on both return. ForwardFlags turns the switches into a ForwardConfig.
 */
#include "tests/peers/agent/forward_agent.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"

namespace brantel::testagent {
namespace {

void halfClose(netio::Conn& conn) {
  if (auto* cw = netio::FacetOf<netio::CloseWriter>(conn)) (void)cw->CloseWrite();
}

// Copies until the source ends; false when the copy was cut by a failure
// (or by `limit`, the bytes allowed through before the cut).
bool copyCounting(netio::Conn& from, netio::Conn& to, std::atomic<int64_t>& count, int64_t limit) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    // A read error counts as a clean end only when it is EOF; any other error reports the copy as
    // cut.
    if (!n) return base::Is(n.error(), base::ErrEOF());
    size_t take = *n;
    // With a limit the write is capped at what remains: limit 100, count 90 and a 32-byte read
    // forward 10 bytes, count reaches 100, and the copy returns false as if cut.
    if (limit >= 0) take = static_cast<size_t>(std::min<int64_t>(take, limit - count.load()));
    if (take > 0 && !base::WriteFull(to, std::span<const uint8_t>(buf.data(), take))) return false;
    count += static_cast<int64_t>(take);
    if (limit >= 0 && count.load() >= limit) return false;
  }
}

}  // namespace

ForwardReport ServeForward(const base::Context& ctx, netio::Conn& stream, const ForwardConfig& config) {
  ForwardReport report;
  auto answer = [&](bool ok, std::string code) {
    tunnel::Response resp{config.faults.response_version.value_or(tunnel::kVersion), ok, std::move(code)};
    return protocol::Write(stream, resp);
  };
  if (auto st = protocol::Read(stream, report.request); !st) {
    report.error = "read forward request: " + st.error().Text();
    return report;
  }
  const std::string& target = report.request.Target;
  if (config.faults.silent) {
    uint8_t buf[256];
    // Reads and drops the Admin's bytes until the context ends or the stream fails, so no response
    // is ever written.
    while (!ctx.Done() && stream.Read(buf)) {
    }
    report.error = "silent";
    return report;
  }
  auto refuse = [&](const std::string& code) {
    (void)answer(false, code);
    report.error = code;
    return report;
  };
  // Refusals are checked in this order, so a target outside the allowed list gets
  // target-not-authorized even when a refuse code is set.
  if (!tunnel::validateRequest(report.request)) return refuse("invalid-request");
  if (std::find(config.allowed.begin(), config.allowed.end(), target) == config.allowed.end())
    return refuse("target-not-authorized");
  if (!config.faults.refuse_code.empty()) return refuse(config.faults.refuse_code);
  auto mapped = config.dial.find(target);
  // Dialing gets at most ten seconds, and a --tcp-dial mapping replaces the target's address.
  auto [dial_ctx, cancel_dial] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto upstream = netio::DialTCP(dial_ctx, mapped == config.dial.end() ? target : mapped->second);
  cancel_dial();
  if (!upstream) return refuse("dial-failed");
  std::shared_ptr<netio::Conn> target_conn = *upstream;
  if (auto st = answer(true, ""); !st) {
    report.error = "write forward response: " + st.error().Text();
    return report;
  }

  // Both ways; a context end or a cut closes both sides.
  auto cut = [&] {
    (void)target_conn->Close();
    (void)stream.SetDeadline(netio::Clock::now());
  };
  // The watcher cuts only when the context ends before the copies finish; finished is set before
  // stop() wakes it, so after a normal finish only the final Close remains.
  auto [serving, stop] = base::WithCancel(ctx);
  std::atomic<bool> finished{false};
  std::thread watcher([&, serving = serving] {
    serving.Wait();
    if (!finished) cut();
  });
  std::atomic<int64_t> sent{0}, received{0};
  // Admin to target, unlimited, counted in received: a clean end becomes a half-close of the
  // target, and a failure cuts both sides.
  std::thread up([&] {
    if (copyCounting(stream, *target_conn, received, -1))
      halfClose(*target_conn);
    else
      cut();
  });
  // Target to Admin runs on this thread, capped by close_after; reaching the cap counts as a
  // failure and cuts, which also fails the helper thread's blocked read of the stream.
  if (copyCounting(*target_conn, stream, sent, config.faults.close_after))
    halfClose(stream);
  else
    cut();
  up.join();
  finished = true;
  stop();
  watcher.join();
  (void)target_conn->Close();
  report.sent = sent;
  report.received = received;
  return report;
}

void ForwardFlags::Add(base::FlagSet& flags) {
  flags.StringListVar(&targets_, "tcp-target", "an exact TCP target the pairing allows");
  flags.StringListVar(&dials_, "tcp-dial", "TARGET=ADDRESS: connect ADDRESS for TARGET");
  flags.StringVar(&refuse_, "forward-refuse", "", "refuse TCP forwards with this code");
  flags.IntVar(&version_, "forward-version", 0, "answer TCP forwards with this version");
  flags.BoolVar(&silent_, "forward-silent", false, "never answer a TCP forward request");
  flags.IntVar(&close_after_, "forward-close-after", -1, "drop a forward after this many bytes toward the Admin");
}

base::Result<ForwardConfig> ForwardFlags::Forward() const {
  ForwardConfig c;
  c.allowed = targets_;
  for (const std::string& d : dials_) {
    const size_t eq = d.find('=');
    // The split is at the first '=', so a target cannot hold one, and a later entry for the same
    // target replaces an earlier one.
    if (eq == std::string::npos) return base::Fail("--tcp-dial wants TARGET=ADDRESS: " + d);
    c.dial[d.substr(0, eq)] = d.substr(eq + 1);
  }
  c.faults.refuse_code = refuse_;
  // Zero means no override, so the response keeps kVersion.
  if (version_ != 0) c.faults.response_version = static_cast<uint16_t>(version_);
  c.faults.silent = silent_;
  c.faults.close_after = close_after_;
  return c;
}

}  // namespace brantel::testagent
