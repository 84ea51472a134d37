#include "internal/terminal/client.h"

#include <openssl/rand.h>
#include <poll.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "internal/base/bufio.h"
#include "internal/base/encoding.h"
#include "internal/netio/deadline_scope.h"
#include "internal/netio/wait.h"
#include "internal/platform/signals.h"
#include "internal/platform/terminal.h"
#include "internal/protocol/protocol.h"
#include "internal/terminal/internal.h"

namespace brantel::terminal {

Status lockedWriter::write(const Message& msg) {
  std::lock_guard lk(mu_);
  return protocol::Write(*stream_, msg);
}

Status lockedWriter::write(std::span<const Message> msgs) {
  std::lock_guard lk(mu_);
  return protocol::WriteBatch(*stream_, msgs);
}

Status lockedWriter::write_request(const OpenRequest& req) {
  std::lock_guard lk(mu_);
  return protocol::Write(*stream_, req);
}

namespace {

// Errors of the senders on their way to the reading loop. Room for 4, more
// than the senders can ever put; an item without an error is a sender that
// ended well.
class ErrorQueue {
 public:
  void put(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    if (items_.size() < kRoom) items_.push_back(std::move(err));
  }
  // The first queued item, without waiting.
  std::optional<std::optional<Error>> poll() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    // Swapped out rather than moved: GCC 12 wrongly takes a moved nested
    // optional for uninitialised in an optimised build.
    std::optional<Error> item;
    item.swap(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  static constexpr size_t kRoom = 4;
  std::mutex mu_;
  std::deque<std::optional<Error>> items_;
};

Result<std::string> randomRequestID() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("secure random source failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

constexpr size_t kInputBatch = 16;
// Reads of the stream: room for several whole output messages.
constexpr size_t kStreamReadBuffer = 256 * 1024;
// Output held for one write at the most.
constexpr size_t kHeldOutput = 256 * 1024;

// Standard input to the Agent until its end, a failure or the end of ctx.
// A descriptor is read only once poll finds it ready, so that the end of
// ctx (which signals `wake`) ends the sender while it waits for input.
void sendInput(base::Context ctx, std::shared_ptr<base::Reader> in, std::shared_ptr<lockedWriter> w,
               std::shared_ptr<ErrorQueue> errs, std::shared_ptr<netio::WakeFd> wake) {
  auto* fd = dynamic_cast<platform::FdReader*>(in.get());
  auto woken = base::AfterFunc(ctx, [wake] { wake->Signal(); });
  // What one read gives leaves together, as messages of the largest size
  // allowed: bulk input costs one read and one write per few messages.
  std::vector<uint8_t> buf(kInputBatch * kMaxInputChunk);
  std::vector<Message> msgs;
  for (;;) {
    if (fd) {
      auto ready = netio::WaitReady(fd->Fd(), POLLIN, wake->fd(), netio::TimePoint{});
      if (ready && !*ready) {
        if (ctx.Done()) return;  // the run is over; nothing is left to report
        continue;
      }
    }
    auto n = in->Read(buf);
    if (n) {
      msgs.clear();
      for (size_t at = 0; at < *n; at += kMaxInputChunk) {
        const auto from = buf.begin() + static_cast<ptrdiff_t>(at);
        const size_t len = std::min(kMaxInputChunk, *n - at);
        msgs.push_back(Message{.Type = std::string(kTypeInput), .Data = codec::Bytes(from, from + len)});
      }
      if (auto st = w->write(msgs); !st) {
        errs->put(st.error());
        return;
      }
    } else if (base::Is(n.error(), base::ErrEOF())) {
      auto st = w->write(Message{.Type = std::string(kTypeEOF)});
      errs->put(st ? std::nullopt : std::optional<Error>(st.error()));
      return;
    } else {
      errs->put(n.error());
      return;
    }
    if (auto e = ctx.Err()) {
      errs->put(*e);
      return;
    }
  }
}

// The local window size to the Agent on every window change.
void sendResizes(const base::Context& ctx, platform::WindowChanges& changes, int out_fd, lockedWriter& w,
                 ErrorQueue& errs) {
  while (changes.Wait(ctx)) {
    auto size = platform::GetWindowSize(out_fd);
    if (!size || size->rows < 1 || size->cols < 1) continue;
    Message msg{.Type = std::string(kTypeResize), .Rows = size->rows, .Cols = size->cols};
    if (auto st = w.write(msg); !st) {
      errs.put(st.error());
      return;
    }
  }
}

void fillDefaults(ClientOptions& o) {
  if (!o.Stdin) o.Stdin = std::make_shared<platform::FdReader>(0);
  if (!o.Stdout) o.Stdout = std::make_shared<platform::FdWriter>(1);
  if (!o.Stderr) o.Stderr = std::make_shared<platform::FdWriter>(2);
  if (!o.InputTerminal) o.InputTerminal = 0;
  if (!o.OutputTerminal) o.OutputTerminal = 1;
  if (o.Term.empty()) {
    const char* env = std::getenv("TERM");
    o.Term = env != nullptr && *env != '\0' ? env : std::string(kDefaultTerm);
  }
  if (o.Rows == 0 || o.Cols == 0) {
    o.Rows = kDefaultRows;
    o.Cols = kDefaultCols;
  }
}

Status writeAll(base::Writer& w, const codec::Bytes& data) { return base::WriteFull(w, data); }

// Everything RunClient started, ended in order when it returns: the derived
// context (which pulls the stream's deadlines in and wakes the senders),
// the resize and input senders, and the stream's deadline scope. Nothing of
// the run holds the stream or standard input after that; the stream stays
// due, so that a caller's late write fails at once.
struct Running {
  std::shared_ptr<netio::Conn> stream;
  base::CancelFunc cancel;
  std::optional<netio::DeadlineScope> deadlines;
  std::jthread resizer;
  std::jthread input;
  ~Running() {
    if (cancel) cancel();
    if (resizer.joinable()) resizer.join();
    if (input.joinable()) input.join();
    deadlines.reset();
    if (stream) (void)stream->SetDeadline(netio::Clock::now());
  }
};

}  // namespace

Result<ExitStatus> RunClient(const base::Context& ctx, std::shared_ptr<netio::Conn> stream,
                             const session::Info& info, ClientOptions o) {
  if (info.StreamType != session::kStreamShell) return base::Fail("secure session is not a shell stream");
  fillDefaults(o);
  const bool exec = !o.Command.empty();
  const bool interactive =
      !exec && platform::IsTerminal(*o.InputTerminal) && platform::IsTerminal(*o.OutputTerminal);
  if (interactive) {
    if (auto size = platform::GetWindowSize(*o.OutputTerminal); size && size->rows > 0 && size->cols > 0) {
      o.Rows = size->rows;
      o.Cols = size->cols;
    }
  }

  auto id = randomRequestID();
  if (!id) return base::Fail(id.error());
  OpenRequest req{.Version = exec ? kExecVersion : kShellVersion,
                  .RequestID = *id,
                  .Term = o.Term,
                  .Rows = o.Rows,
                  .Cols = o.Cols,
                  .Mode = exec ? std::string(kExecMode) : std::string(),
                  .Command = o.Command};
  if (auto st = validateOpenRequest(req); !st) return base::Fail(st.error());

  // From here on an end of ctx pulls the stream's deadline in, so that every
  // blocked read and write on it fails at once.
  Running run;
  auto [derived, cancel] = base::WithCancel(ctx);
  run.cancel = cancel;
  run.stream = stream;
  run.deadlines.emplace(derived, *stream);
  auto streamError = [&](std::string_view what, const Error& err) {
    return base::Wrap(what, base::ContextErrorOr(ctx, err));
  };

  auto writer = std::make_shared<lockedWriter>(stream);
  if (auto st = writer->write_request(req); !st) return base::Fail(streamError("send shell open request", st.error()));

  // The caller's thread is the stream's only reader from here on.
  base::BufferedReader in(*stream, kStreamReadBuffer);
  OpenResponse resp;
  {
    netio::DeadlineScope open(derived, *stream, kOpenResponseTimeout, netio::DeadlineScope::Direction::Read);
    if (!open.Applied()) return base::Fail(open.Applied().error());
    if (auto st = protocol::Read(in, resp); !st)
      return base::Fail(streamError("read shell open response", st.error()));
  }

  if (resp.Version != req.Version || resp.RequestID != req.RequestID || resp.SessionID != info.SessionID)
    return base::Fail("shell open response does not match the authenticated session");
  if (!resp.Accepted) return base::Fail("shell request denied: " + resp.ReasonCode);
  if (o.OnAccept) o.OnAccept();

  std::optional<platform::RawMode> raw;  // restored on every way out
  if (interactive) {
    auto entered = platform::RawMode::Enter(*o.InputTerminal);
    if (!entered) return base::Fail(base::Wrap("enter raw terminal mode", entered.error()));
    raw.emplace(std::move(*entered));
  }

  auto errs = std::make_shared<ErrorQueue>();
  auto wake = netio::WakeFd::Make();
  if (!wake) return base::Fail(wake.error());
  run.input = std::jthread(sendInput, derived, std::move(o.Stdin), writer, errs, std::move(*wake));
  if (interactive) {
    run.resizer = std::jthread([derived = derived, changes = platform::WindowChanges::Subscribe(),
                                out = *o.OutputTerminal, writer, errs] {
      sendResizes(derived, *changes, out, *writer, *errs);
    });
  }

  bool exited = false;
  ExitStatus status;
  // Output that arrived together goes out in one write: it is held only
  // while the next message is already at hand whole, and never across a
  // read that may wait, a message of another kind or a way out.
  base::Writer* held_to = nullptr;
  codec::Bytes held;
  auto handOver = [&]() -> Status {
    if (held.empty()) return base::Ok();
    auto st = writeAll(*held_to, held);
    held.clear();
    return st;
  };
  auto fail = [&](const Error& err) -> Result<ExitStatus> {
    if (auto st = handOver(); !st) return base::Fail(st.error());
    return base::Fail(err);
  };
  for (;;) {
    if (!protocol::WholeFrameAt(in.Peek()) || held.size() >= kHeldOutput)
      if (auto st = handOver(); !st) return base::Fail(st.error());
    Message msg;
    if (auto st = protocol::Read(in, msg); !st) {
      if (auto queued = errs->poll(); queued && *queued) return fail(**queued);
      return fail(streamError("read shell stream", st.error()));
    }
    if (auto st = validateServerMessage(msg); !st) return fail(st.error());
    if (msg.Type == kTypeOutput || msg.Type == kTypeStderr) {
      const bool out = msg.Type == kTypeOutput;
      if (exited) return fail(Error(out ? "received stdout after exec exit" : "received stderr after exec exit"));
      base::Writer* to = out ? o.Stdout.get() : o.Stderr.get();
      if (to != held_to)
        if (auto st = handOver(); !st) return base::Fail(st.error());
      held_to = to;
      held.insert(held.end(), msg.Data.begin(), msg.Data.end());
      continue;
    }
    if (auto st = handOver(); !st) return base::Fail(st.error());
    if (msg.Type == kTypeExit) {
      ExitStatus got{msg.ExitCode, msg.Signal};
      if (!exec) return got;
      if (exited) return base::Fail("received duplicate exec exit");
      if (auto st = writer->write(Message{.Type = std::string(kTypeExitAck)}); !st)
        return base::Fail(base::Wrap("acknowledge exec exit", st.error()));
      status = got;
      exited = true;
    } else {  // exit-confirmed
      if (!exec || !exited) return base::Fail("unexpected exec exit confirmation");
      return status;
    }
  }
}

}  // namespace brantel::terminal
