#include "internal/platform/signals.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace brantel::platform {
namespace {

constexpr int kWatched[] = {SIGINT, SIGHUP, SIGTERM};

struct Subscription {
  uint64_t id;
  std::vector<int> signals;
  base::CancelFunc cancel;
};

struct Registry {
  std::mutex mu;
  std::vector<Subscription> subs;
  std::vector<std::weak_ptr<WindowChanges>> window_subs;
  uint64_t next_id = 1;
  // InterruptsIgnored guards: those that live, and those whose end the
  // signal thread has not yet taken in (SIGINT is ignored while any is);
  // the ends sent to it and taken; SIGQUIT's action before the first.
  int guards_live = 0;
  int interrupts_ignored = 0;
  uint64_t guard_ends_sent = 0, guard_ends_taken = 0;
  std::condition_variable guard_ends;
  bool thread_running = false;
  struct sigaction quit_before {};
  std::once_flag once;
  std::optional<base::Error> init_error;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives as long as the signal thread
  return *r;
}

// Sent by this process to its signal thread when an InterruptsIgnored
// guard ends. A real-time signal: every one is queued, and Linux hands out
// pending standard signals before real-time ones, so a SIGINT raised before
// a guard's end is taken (and ignored) before that end.
int GuardEndSignal() { return SIGRTMIN; }

// The termination signals, SIGWINCH, whose default action is to do
// nothing, so that it too reaches only the signal thread, and the guards'
// end.
sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kWatched) sigaddset(&set, s);
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, GuardEndSignal());
  return set;
}

void NotifyWindowChange() {
  std::vector<std::shared_ptr<WindowChanges>> subs;
  {
    std::lock_guard lk(Reg().mu);
    for (const auto& w : Reg().window_subs)
      if (auto s = w.lock()) subs.push_back(std::move(s));
  }
  for (auto& s : subs) s->Post();
}

// Lets the signal do what it would have done unblocked: end the process.
void TakeDefaultAction(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not reached for the termination signals; keep the mask as it was.
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void SignalLoop() {
  const sigset_t set = WatchedSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGWINCH) {
      NotifyWindowChange();
      continue;
    }
    if (sig == GuardEndSignal()) {
      {
        std::lock_guard lk(Reg().mu);
        --Reg().interrupts_ignored;
        ++Reg().guard_ends_taken;
      }
      Reg().guard_ends.notify_all();
      continue;
    }
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lk(Reg().mu);
      if (sig == SIGINT && Reg().interrupts_ignored > 0) continue;
      for (const Subscription& s : Reg().subs)
        if (std::find(s.signals.begin(), s.signals.end(), sig) != s.signals.end()) cancels.push_back(s.cancel);
    }
    if (cancels.empty()) {
      TakeDefaultAction(sig);
      continue;
    }
    // Outside the lock: a cancel may run callbacks that unsubscribe.
    for (auto& c : cancels) c();
  }
}

void DoInit() {
  Registry& r = Reg();
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = WatchedSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    r.init_error = base::ErrnoError(rc, "block signals");
    return;
  }
  try {
    std::thread(SignalLoop).detach();
    r.thread_running = true;
  } catch (const std::system_error& e) {
    r.init_error = base::ErrnoError(e.code().value(), "start signal thread");
  }
}

}  // namespace

base::Status InitSignals() {
  Registry& r = Reg();
  std::call_once(r.once, DoInit);
  if (r.init_error) return base::Fail(*r.init_error);
  return base::Ok();
}

std::pair<base::Context, base::CancelFunc> NotifyContext(const base::Context& parent, std::vector<int> signals) {
  (void)InitSignals();
  auto [ctx, cancel] = base::WithCancel(parent);
  std::erase_if(signals, [](int s) { return std::find(std::begin(kWatched), std::end(kWatched), s) == std::end(kWatched); });
  Registry& r = Reg();
  uint64_t id;
  {
    std::lock_guard lk(r.mu);
    id = r.next_id++;
    r.subs.push_back({id, std::move(signals), cancel});
  }
  base::CancelFunc stop = [id, cancel] {
    {
      std::lock_guard lk(Reg().mu);
      std::erase_if(Reg().subs, [id](const Subscription& s) { return s.id == id; });
    }
    cancel();
  };
  return {ctx, stop};
}

InterruptsIgnored::InterruptsIgnored() {
  (void)InitSignals();
  std::lock_guard lk(Reg().mu);
  ++Reg().interrupts_ignored;
  if (Reg().guards_live++ > 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGQUIT, &ignore, &Reg().quit_before);
}

InterruptsIgnored::~InterruptsIgnored() {
  Registry& r = Reg();
  std::unique_lock lk(r.mu);
  // SIGQUIT is not blocked: while ignored it is dropped as it is raised.
  if (--r.guards_live == 0) ::sigaction(SIGQUIT, &r.quit_before, nullptr);
  if (!r.thread_running) {
    --r.interrupts_ignored;
    return;
  }
  // A SIGINT raised while the guard lived (the terminal's, which the child
  // got as well) may still wait for the signal thread: the end goes the
  // same way, behind it, and is waited for, so that one raised after this
  // returns is acted on.
  const uint64_t mine = ++r.guard_ends_sent;
  lk.unlock();
  if (::kill(::getpid(), GuardEndSignal()) != 0) {
    lk.lock();
    --r.interrupts_ignored;
    ++r.guard_ends_taken;
    return;
  }
  lk.lock();
  r.guard_ends.wait(lk, [&] { return r.guard_ends_taken >= mine; });
}

std::shared_ptr<WindowChanges> WindowChanges::Subscribe() {
  (void)InitSignals();
  auto sub = std::make_shared<WindowChanges>(Private{});
  std::lock_guard lk(Reg().mu);
  std::erase_if(Reg().window_subs, [](const std::weak_ptr<WindowChanges>& w) { return w.expired(); });
  Reg().window_subs.push_back(sub);
  return sub;
}

WindowChanges::~WindowChanges() {
  std::lock_guard lk(Reg().mu);
  std::erase_if(Reg().window_subs, [](const std::weak_ptr<WindowChanges>& w) { return w.expired(); });
}

void WindowChanges::Post() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WindowChanges::Wait(const base::Context& ctx) {
  // The callback may still run after Stop; it holds the subscription alive.
  auto wake = base::AfterFunc(ctx, [self = shared_from_this()] {
    { std::lock_guard lk(self->mu_); }
    self->cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.Done(); });
  lk.unlock();
  wake.Stop();
  lk.lock();
  if (ctx.Done()) return false;
  pending_ = false;
  return true;
}

}  // namespace brantel::platform
