// Waiting on a non-blocking descriptor with wake-up descriptors (internal).
#pragma once

#include <initializer_list>
#include <memory>

#include "internal/netio/conn.h"

namespace brantel::netio {

// Polls `fd` for `events` together with the eventfds in `wakes`, until
// `deadline` (TimePoint{} waits without limit). True: fd is ready. False: a
// wake descriptor was signaled (and is drained): re-check state and retry.
// ErrTimeout() when the deadline passed first.
Result<bool> WaitReady(int fd, short events, std::initializer_list<int> wakes, TimePoint deadline);
inline Result<bool> WaitReady(int fd, short events, int wake, TimePoint deadline) {
  return WaitReady(fd, events, {wake}, deadline);
}

// An eventfd shared with callbacks that may outlive the waiter: it closes
// when the last holder lets go, so a late signal never hits a reused number.
class WakeFd {
 public:
  static Result<std::shared_ptr<WakeFd>> Make();
  ~WakeFd();
  int fd() const { return fd_; }
  void Signal() const;

  explicit WakeFd(int fd) : fd_(fd) {}
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

 private:
  int fd_;
};

}  // namespace brantel::netio
