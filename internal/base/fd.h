// One owner for a file descriptor.
//
// UniqueFd closes its descriptor when it goes away, on every way out of a
// function. Close() closes early and reports the error of close(2), for the
// places where that error matters (a file just written).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace brantel::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative value holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now. Error: the OS error of close, "OP: <strerror>" (op may be
  // empty). Closing nothing is no error.
  Status Close(std::string_view op = {}) {
    const int fd = Release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError(errno, op));
    return Ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace brantel::base
