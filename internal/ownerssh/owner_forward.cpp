// The Owner SSH forward: the system ssh client as a master process whose
// -L forward serves the local listen address, logged in through an inner
// Agent tunnel to the device's own SSH server.
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/adminconfig/config.h"
#include "internal/admincore/local_trust.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/defer.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/internal.h"
#include "internal/platform/process.h"

namespace brantel::ownerssh {
namespace {

constexpr std::chrono::seconds kOutputWait{2};
constexpr std::string_view kInnerListen = "127.0.0.1:0";

// What the forward's tasks share; it outlives whichever of them ends last.
struct ForwardState {
  admincore::TunnelInfo info;
  base::Context ctx;  // the forward's context
  base::CancelFunc cancel;
  std::atomic<bool> ready{false};
  forwardErrors errors;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status final;
  std::optional<Error> inner_error;  // set by the inner watcher before it cancels
  bool master_ended = false;         // the master exited before the forward's context ended

  void finish(Status st) {
    std::lock_guard lk(mu);
    final = std::move(st);
    done = true;
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }

  // The waiter, joined by the service: once the forward has ended, none of
  // its tasks is left running (the process may exit right after).
  std::mutex join_mu;
  std::thread waiter;
  void joinWaiter() {
    std::lock_guard lk(join_mu);
    if (waiter.joinable()) waiter.join();
  }
};

class forwardService final : public admincore::ManagedTunnel {
 public:
  explicit forwardService(std::shared_ptr<ForwardState> state) : state_(std::move(state)) {}
  ~forwardService() override { (void)Close(); }
  Status Close() override {
    state_->cancel();
    state_->joinWaiter();
    return base::Ok();
  }
  admincore::TunnelInfo Info() const override { return state_->info; }
  Status Wait() override {
    state_->joinWaiter();
    std::lock_guard lk(state_->mu);
    return state_->final;
  }

 private:
  std::shared_ptr<ForwardState> state_;
};

// Copies the master's standard error into the state until its end, or
// until `stop` is set (checked every 100 ms).
void readErrors(base::UniqueFd fd, std::shared_ptr<ForwardState> state, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::promise<void>> finished) {
  uint8_t buf[4096];
  while (!stop->load()) {
    pollfd p{fd.Get(), POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    (void)state->errors.Write(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  finished->set_value();
}

std::string exitText(const platform::ExitStatus& st) {
  if (st.Signal != 0) return fmt::format("signal: {}", strsignal(st.Signal));
  return fmt::format("exit status {}", st.Code);
}

}  // namespace

std::pair<std::optional<Error>, std::string> endOfForward(const ForwardEnd& end) {
  std::optional<Error> err;
  if (end.innerError)
    err = base::Wrap("owner-forward-failed: inner Agent tunnel", *end.innerError);
  else if (!end.contextEnded && end.exitError)
    err = base::Wrap(fmt::format("owner-forward-failed: {}", end.stderrText), *end.exitError);
  return {err, err || !end.ready ? "failed" : "completed"};
}

Result<std::shared_ptr<admincore::ManagedTunnel>> startForward(const base::Context& ctx,
                                                               const admincore::Client& client, std::string_view listen,
                                                               std::string_view target,
                                                               std::chrono::nanoseconds duration,
                                                               const ForwardOptions& options) {
  if (duration <= std::chrono::nanoseconds::zero() || duration > admincore::kMaxTunnelDuration)
    return base::Fail("tunnel duration must be between zero and 30 minutes");
  if (!adminconfig::validOwnerAlias(options.HostAlias) || !adminconfig::ValidOwnerUser(options.User))
    return base::Fail("owner-unavailable: valid SSH host pin alias and Owner account required");
  if (options.Guard)
    if (auto st = options.Guard(); !st) return base::Fail(st.error());

  auto probe = netio::Listener::ListenTCP(listen);
  if (!probe) return base::Fail(base::Wrap("local-port-conflict", probe.error()));
  const std::string bound = (*probe)->Addr().String();
  (void)(*probe)->Close();
  auto bound_addr = base::ParseAddrPort(bound);
  if (!bound_addr) return base::Fail("local-port-conflict: unexpected listen address " + bound);

  auto id = admincore::NewRequestID();
  if (!id) return base::Fail(id.error());
  if (auto st = admincore::RecordOwnerAccess(client, *id, "tcp-forward", "started"); !st)
    return base::Fail(st.error());
  // Until the master runs, a failure also closes the access record.
  auto failed = [&](const Error& err) {
    if (auto st = admincore::RecordOwnerAccess(client, *id, "tcp-forward", "failed"); !st)
      return base::Fail(base::Join({err, st.error()}));
    return base::Fail(err);
  };

  auto state = std::make_shared<ForwardState>();
  state->info = admincore::TunnelInfo{"owner-ssh", bound, std::string(target)};
  std::tie(state->ctx, state->cancel) = base::WithTimeout(ctx, duration);

  // The inner tunnel carries the master's one connection. It is cut when
  // the forward ends (the master exited, the guard or the caller ended it),
  // and a connection cut that way is not a failure worth reporting.
  admincore::ForwardFailureFunc inner_failure;
  if (options.ForwardFailure)
    inner_failure = [report = options.ForwardFailure, forward_ctx = state->ctx](const Error& err) {
      if (!forward_ctx.Done()) report(err);
    };
  auto inner = admincore::StartTunnel(client, state->ctx, kInnerListen, kOwnerTarget, duration, inner_failure);
  if (!inner) {
    state->cancel();
    return failed(inner.error());
  }
  std::shared_ptr<admincore::TunnelService> inner_tunnel = *inner;
  auto inner_port = base::ParseAddrPort(inner_tunnel->Info().Listen);

  char dir_template[] = "/tmp/brantel-forward-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    const Error err = base::ErrnoError(errno, "make Owner forward directory");
    state->cancel();
    (void)inner_tunnel->Close();
    return failed(err);
  }
  const std::string dir = dir_template;
  const std::string control = dir + "/control";

  platform::Command master;
  master.Program = "ssh";
  master.SearchPath = true;
  master.Args = masterArguments(control, options.HostAlias, inner_port ? inner_port->port : 0, *bound_addr, target,
                                options.User);
  master.Stdin = platform::Stdio::Null();
  master.Stdout = platform::Stdio::Null();
  master.Stderr = platform::Stdio::Pipe();
  auto process = platform::Process::Start(master);
  if (!process) {
    state->cancel();
    (void)inner_tunnel->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failed(base::Wrap("start ssh", process.error()));
  }

  // The master's standard error, read until its end.
  auto stop_reading = std::make_shared<std::atomic<bool>>(false);
  auto read_finished = std::make_shared<std::promise<void>>();
  std::future<void> errors_read = read_finished->get_future();
  std::vector<std::thread> tasks;
  tasks.emplace_back(readErrors, std::move(process->Stderr()), state, stop_reading, read_finished);

  // The inner tunnel's watcher: its failure ends the forward, as a failure.
  tasks.emplace_back([state, inner_tunnel] {
    if (auto st = inner_tunnel->Wait(); !st) {
      {
        std::lock_guard lk(state->mu);
        state->inner_error = st.error();
      }
      state->cancel();
    }
  });

  if (options.Guard) {
    tasks.emplace_back([state, guard = options.Guard] {
      while (!state->ctx.WaitFor(kGuardInterval)) {
        if (!guard()) {
          state->cancel();
          return;
        }
      }
    });
  }

  // The waiter: the one place where the forward ends. Its cancel and the
  // inner tunnel's close end the other tasks, which it joins.
  state->waiter = std::thread([state, client, id = *id, dir, inner_tunnel, process = std::move(*process), stop_reading,
                               errors_read = std::move(errors_read), tasks = std::move(tasks)]() mutable {
    auto status = process.Wait(state->ctx);
    const bool context_ended = state->ctx.Done();
    if (errors_read.wait_for(kOutputWait) != std::future_status::ready) stop_reading->store(true);
    if (!context_ended) {
      std::lock_guard lk(state->mu);
      state->master_ended = true;
    }
    ForwardEnd end;
    end.contextEnded = context_ended;
    if (!status)
      end.exitError = status.error();
    else if (!status->Success())
      end.exitError = base::Error(exitText(*status));
    end.ready = state->ready.load();
    end.stderrText = state->errors.String();
    {
      std::lock_guard lk(state->mu);
      end.innerError = state->inner_error;
    }
    state->cancel();
    (void)inner_tunnel->Close();
    stop_reading->store(true);
    for (auto& t : tasks) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    auto [err, result] = endOfForward(end);
    Status recorded = admincore::RecordOwnerAccess(client, id, "tcp-forward", result);
    if (err && !recorded)
      state->finish(base::Fail(base::Join({*err, recorded.error()})));
    else if (err)
      state->finish(base::Fail(*err));
    else
      state->finish(recorded);
  });

  auto service = std::make_shared<forwardService>(state);
  auto [ready_ctx, ready_cancel] = base::WithTimeout(state->ctx, kReadyTimeout);
  base::Defer ready_end([&ready_cancel] { ready_cancel(); });
  platform::Command check;
  check.Program = "ssh";
  check.SearchPath = true;
  check.Args = checkArguments(control, options.User);
  check.Stdin = platform::Stdio::Null();
  check.Stdout = platform::Stdio::Null();
  check.Stderr = platform::Stdio::Null();
  for (;;) {
    if (auto ran = platform::RunCommand(ready_ctx, check); ran && ran->Status.Success()) {
      state->ready = true;
      return std::shared_ptr<admincore::ManagedTunnel>(service);
    }
    std::unique_lock lk(state->mu);
    bool ended = state->cv.wait_for(lk, kReadyInterval, [&] { return state->done; });
    lk.unlock();
    // The master's own exit cancels the forward's context, and with it this
    // wait, before the forward has finished ending: that is still the
    // master's failure, not a time-out.
    std::optional<Error> timed_out;
    if (!ended) {
      timed_out = ready_ctx.Err();
      if (timed_out) {
        state->cancel();
        state->waitDone();
        std::lock_guard relk(state->mu);
        ended = state->master_ended;
      }
    }
    if (ended)
      return base::Fail(fmt::format(
          "owner-forward-unavailable: check SSH host pin, public-key access and forwarding policy: {}",
          state->errors.String()));
    if (timed_out)
      return base::Fail(base::Wrap("owner-forward-unavailable: authentication or forwarding setup timed out", *timed_out));
  }
}

}  // namespace brantel::ownerssh
