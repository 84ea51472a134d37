// One step of a session opening that reads and writes the connection under
// the caller's context. Internal to the session package.
#pragma once

#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"

namespace brantel::session {

// While a StepGuard lives, an end of the context pulls the connection's
// deadlines into the past, so that a blocked frame read or write returns at
// once instead of waiting for the step's own deadline. Report turns the I/O
// failure that caused into the context's error. The guard never keeps the
// connection alive: once destroyed, the context's callback no longer touches
// it.
class StepGuard {
 public:
  StepGuard(const base::Context& ctx, netio::Conn& conn);
  ~StepGuard();
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

  // The context's error when it has ended, else `err` itself.
  base::Error Report(const base::Error& err) const { return base::ContextErrorOr(ctx_, err); }

 private:
  struct Shared {
    std::mutex mu;
    netio::Conn* conn = nullptr;  // null once the guard is gone
  };
  base::Context ctx_;
  std::shared_ptr<Shared> shared_;
  base::AfterFuncHandle handle_;
};

// The SHA-256 of the concatenation of the parts.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brantel::session
