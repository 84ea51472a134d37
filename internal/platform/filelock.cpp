/*
 * Wraps one open descriptor of a lock file and takes or releases an exclusive flock on it. Open
 * creates the file and fixes its mode, and the lock calls then act on that descriptor. Closing the
 * descriptor, in the destructor or in a move assignment, drops any lock it held. The context-aware
 * Lock polls TryLock rather than blocking.
 */
#include "internal/platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace brantel::platform {

base::Result<FileLock> FileLock::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open " + path));
  // The mode given to open applies only when the file is created, so fchmod resets a file that
  // already existed with other permissions.
  if (::fchmod(fd, 0600) != 0) {
    const base::Error os = base::ErrnoError(errno, "chmod " + path);
    // Same text and errno source as the OS error, plus the marker payload, so callers can tell
    // this case from an open failure with base::As.
    base::Error e = base::Error::WithPayload(os.Text(), FileLockChmodError{}, &os);
    ::close(fd);
    return base::Fail(e);
  }
  return FileLock(fd, path);
}

// The moved-from object gets fd -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status FileLock::Lock() {
  int rc;
  // A signal during the wait makes flock fail with EINTR; retrying keeps that from being reported
  // as a lock failure.
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError(errno, "lock " + path_));
  return base::Ok();
}

base::Result<bool> FileLock::TryLock() {
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // With LOCK_NB, a lock held through another open file fails with EWOULDBLOCK, which is the
  // normal "not free" answer rather than an error.
  if (errno == EWOULDBLOCK) return false;
  return base::Fail(base::ErrnoError(errno, "lock " + path_));
}

base::Status FileLock::Lock(const base::Context& ctx) {
  // flock cannot be interrupted by a context; poll with a growing pause so
  // a short wait is noticed quickly and a long one costs little.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    base::Result<bool> got = TryLock();
    if (!got) return base::Fail(got.error());
    if (*got) return base::Ok();
    // A true WaitFor is taken as the context having ended during the pause, and its error is
    // returned.
    if (ctx.WaitFor(pause)) return base::Fail(*ctx.Err());
    // Pauses run 1, 2, 4, 8, 16, 32 ms, then stay at 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

base::Status FileLock::Unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return base::Fail(base::ErrnoError(errno, "unlock " + path_));
  return base::Ok();
}

}  // namespace brantel::platform
