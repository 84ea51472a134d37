#include "internal/netio/conn.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace brantel::netio {

namespace {

// Background closes still in flight. At the end of the process the exit
// path waits a little for them: a detached closer still inside OpenSSL when
// OpenSSL's own exit clean-up runs would use freed library state, and the
// per-thread state it leaves then counts as leaked.
class Closers {
 public:
  static Closers& Get() {
    // OpenSSL registers its exit clean-up on first initialization; doing
    // that first makes the wait below run before it (exit handlers run in
    // reverse order).
    static Closers* closers = [] {
      OPENSSL_init_crypto(0, nullptr);
      return new Closers();  // never destroyed: late closers may still report
    }();
    static WaitAtExit wait{closers};
    return *closers;
  }
  void Begin() {
    std::lock_guard lk(mu_);
    ++running_;
  }
  void End() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }

 private:
  struct WaitAtExit {
    Closers* closers;
    ~WaitAtExit() {
      std::unique_lock lk(closers->mu_);
      // Bounded: a close stuck on its carrier must not hold the exit.
      closers->cv_.wait_for(lk, std::chrono::seconds(2), [&] { return closers->running_ == 0; });
    }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

void CloseInBackground(std::shared_ptr<Conn> conn) {
  if (!conn) return;
  Closers& closers = Closers::Get();
  closers.Begin();
  try {
    std::thread([conn, &closers]() mutable {
      (void)conn->Close();
      // The last reference may be this one: drop it here, so that freeing
      // the connection's TLS state happens before the clean-up below.
      conn.reset();
      // Free what OpenSSL keeps for this thread now rather than at thread
      // exit, which may come after the process's exit handlers ran.
      OPENSSL_thread_stop();
      closers.End();
    }).detach();
  } catch (const std::system_error&) {
    closers.End();
    (void)conn->Close();
  }
}

std::optional<TimePoint> ConnDeadline(const base::Context& ctx) {
  if (!ctx.OnSystemClock()) return std::nullopt;
  return ctx.Deadline();
}

}  // namespace brantel::netio
