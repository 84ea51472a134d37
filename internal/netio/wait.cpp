/*
 * Blocks until a non-blocking descriptor is ready, a deadline passes, or another thread signals an
 * eventfd to break the wait. WakeFd owns such an eventfd: Signal increments it, and WaitReady
 * drains it.
 */
#include "internal/netio/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace brantel::netio {

Result<bool> WaitReady(int fd, short events, std::initializer_list<int> wakes, TimePoint deadline) {
  // Room for the descriptor plus three wake descriptors; any further ones are not watched.
  pollfd pfds[4];
  nfds_t n = 0;
  pfds[n++] = {fd, events, 0};
  for (int w : wakes)
    if (n < 4) pfds[n++] = {w, POLLIN, 0};
  for (;;) {
    int timeout = -1;
    if (deadline != TimePoint{}) {
      auto now = Clock::now();
      if (now >= deadline) return base::Fail(base::ErrTimeout());
      // Rounded up so poll does not return just before the deadline and spin; 0.4 ms left waits 1
      // ms. It is clamped to fit poll's int timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int rc = ::poll(pfds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "poll"));
    }
    if (rc == 0) continue;  // re-check the deadline against the clock
    bool woken = false;
    for (nfds_t i = 1; i < n; ++i) {
      if (pfds[i].revents & POLLIN) {
        uint64_t v;
        (void)!::read(pfds[i].fd, &v, sizeof v);
        woken = true;
      }
    }
    // A wake takes priority over readiness, so the caller re-checks its state even when fd is
    // ready too.
    if (woken) return false;
    // Errors and hang-ups count as ready: the next call reports them.
    if (pfds[0].revents) return true;
  }
}

Result<std::shared_ptr<WakeFd>> WakeFd::Make() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "eventfd"));
  return std::make_shared<WakeFd>(fd);
}

WakeFd::~WakeFd() { ::close(fd_); }

void WakeFd::Signal() const {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace brantel::netio
