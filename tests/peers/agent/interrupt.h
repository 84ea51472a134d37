// Ends a blocked read or write of a connection the caller owns when the
// context ends. The callback of base::AfterFunc may still be running on the
// timer thread after Stop returns, so the connection is reached through a
// guarded pointer that the destructor clears under the same lock: once the
// destructor returns, the callback can no longer touch the connection.
#pragma once

#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/netio/conn.h"

namespace brantel::testagent {

class Interrupt {
 public:
  Interrupt(const base::Context& ctx, netio::Conn& conn) : guard_(std::make_shared<Guard>()) {
    guard_->conn = &conn;
    handle_ = base::AfterFunc(ctx, [guard = guard_] {
      std::lock_guard lk(guard->mu);
      if (guard->conn) (void)guard->conn->SetDeadline(netio::TimePoint(netio::Clock::duration(1)));
    });
  }
  ~Interrupt() { Stop(); }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void Stop() {
    handle_.Stop();
    std::lock_guard lk(guard_->mu);
    guard_->conn = nullptr;
  }

 private:
  struct Guard {
    std::mutex mu;
    netio::Conn* conn = nullptr;
  };
  std::shared_ptr<Guard> guard_;
  base::AfterFuncHandle handle_;
};

}  // namespace brantel::testagent
