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
  uint64_t next_id = 1;
  std::once_flag once;
  std::optional<base::Error> init_error;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives as long as the signal thread
  return *r;
}

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kWatched) sigaddset(&set, s);
  return set;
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
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lk(Reg().mu);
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

}  // namespace brantel::platform
