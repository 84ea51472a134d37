// One upgrade of a new pool entry, timed: from the first request (which
// opens the relay parent and starts the probe) to the entry's reason
// "direct-ready". Shared by path_bench (direct TCP) and ice_bench (ICE).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bench/bulk.h"
#include "internal/admincore/client.h"
#include "internal/admincore/pool/pool.h"

namespace brantel::bench {

struct UpgradeSample {
  std::chrono::steady_clock::time_point start, first, ready;
  double ready_ms = 0, first_ms = 0;
};

// A new pool: a watcher thread sees the entry's reason turn "direct-ready"
// within `limit`; anything else ends the run. `pool_out`, when given, keeps
// the pool (and its direct parent) for the caller.
inline UpgradeSample upgradeOnce(const admincore::Client& client, std::string_view stream,
                                 std::chrono::seconds limit = std::chrono::seconds(30),
                                 std::unique_ptr<admincore::SessionPool>* pool_out = nullptr) {
  const std::string key = must(admincore::SessionPool().keyOf(client), "pool key");
  auto pool = std::make_unique<admincore::SessionPool>();
  std::atomic<bool> stop{false};
  std::optional<std::chrono::steady_clock::time_point> ready;
  std::string ended = "no direct parent within " + std::to_string(limit.count()) + " s";
  UpgradeSample u;
  u.start = std::chrono::steady_clock::now();
  // The watcher takes the entry lock only when it is free, so that it
  // never holds up the request or the probe.
  std::thread watcher([&] {
    while (!stop.load() && std::chrono::steady_clock::now() < u.start + limit) {
      if (auto entry = pool->lookup(key)) {
        std::unique_lock lk(entry->mu, std::try_to_lock);
        if (lk.owns_lock()) {
          if (entry->path.Reason() == admincore::kPathReasonDirectReady) {
            ready = std::chrono::steady_clock::now();
            return;
          }
          const auto& fatal = entry->path.Fatal();
          if (fatal || entry->path.Phase() == admincore::PathPhase::kRelay) {
            ended = fatal ? fatal->Text() : entry->path.Reason();
            return;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto first = pool->open(base::Background(), client, stream);
  u.first = std::chrono::steady_clock::now();
  if (!first) stop = true;
  watcher.join();
  if (!first) Fail("upgrade: first request: " + first.error().Text());
  (void)first->Close();
  if (!ready) Fail("upgrade: the entry never became direct-ready: " + ended);
  u.ready = *ready;
  u.ready_ms = Millis(u.ready - u.start).count();
  u.first_ms = Millis(u.first - u.start).count();
  if (pool_out) *pool_out = std::move(pool);
  else pool->Close();
  return u;
}

}  // namespace brantel::bench
