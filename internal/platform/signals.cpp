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
  // Live InterruptsIgnored guards, and SIGQUIT's action before the first.
  int interrupts_ignored = 0;
  struct sigaction quit_before {};
  std::once_flag once;
  std::optional<base::Error> init_error;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives as long as the signal thread
  return *r;
}

// The termination signals and SIGWINCH, whose default action is to do
// nothing, so that it too reaches only the signal thread.
sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kWatched) sigaddset(&set, s);
  sigaddset(&set, SIGWINCH);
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
  if (Reg().interrupts_ignored++ > 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGQUIT, &ignore, &Reg().quit_before);
}

InterruptsIgnored::~InterruptsIgnored() {
  std::lock_guard lk(Reg().mu);
  if (--Reg().interrupts_ignored > 0) return;
  ::sigaction(SIGQUIT, &Reg().quit_before, nullptr);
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
