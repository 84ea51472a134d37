/*
 * Thin wrappers over the terminal calls: the tty check, the window size ioctls, a raw mode that
 * keeps the previous termios for Restore, and descriptor readers and writers that retry on EINTR.
 */
#include "internal/platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brantel::platform {

// A negative descriptor is answered false without a system call.
bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

base::Result<WindowSize> GetWindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Fail(base::ErrnoError(errno, "get terminal size"));
  return WindowSize{ws.ws_row, ws.ws_col};
}

base::Status SetWindowSize(int fd, WindowSize size) {
  winsize ws{};
  // The kernel's fields are 16 bits wide, so only the low 16 bits of each value are kept.
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::Fail(base::ErrnoError(errno, "set terminal size"));
  return base::Ok();
}

namespace {

// Returns 0 or the errno value, so callers build the error from a value that later calls cannot
// overwrite.
int SetAttr(int fd, const termios& t) {
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &t) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

base::Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Fail(base::ErrnoError(errno, "get terminal mode"));
  termios raw = saved;
  ::cfmakeraw(&raw);
  // VMIN 1 and VTIME 0 make each read wait, with no timer, until at least one byte arrives.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (int rc = SetAttr(fd, raw); rc != 0) return base::Fail(base::ErrnoError(rc, "set terminal mode"));
  return RawMode(fd, saved);
}

// The source's descriptor becomes -1, so its destructor and Restore do nothing.
RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)Restore();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

RawMode::~RawMode() { (void)Restore(); }

base::Status RawMode::Restore() {
  if (fd_ < 0) return base::Ok();
  // The descriptor is cleared before the call, so even a failed restore is not tried again.
  const int fd = std::exchange(fd_, -1);
  if (int rc = SetAttr(fd, saved_); rc != 0) return base::Fail(base::ErrnoError(rc, "restore terminal mode"));
  return base::Ok();
}

base::Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(base::ErrEOF());
    if (errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
  }
}

base::Result<size_t> FdWriter::Write(std::span<const uint8_t> data) {
  for (;;) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    // A short count is returned as it is; callers that need everything written must loop.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError(errno, "write"));
  }
}

}  // namespace brantel::platform
