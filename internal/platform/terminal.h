// The local terminal: whether a descriptor is one, its window size, raw
// mode with restoration, and plain readers and writers over descriptors.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brantel::platform {

bool IsTerminal(int fd);

struct WindowSize {
  uint32_t rows = 0;
  uint32_t cols = 0;
};

// The terminal's size (TIOCGWINSZ). Error: "get terminal size: <reason>".
base::Result<WindowSize> GetWindowSize(int fd);
// Sets it (TIOCSWINSZ); for pseudo-terminals. Error: "set terminal size: <reason>".
base::Status SetWindowSize(int fd, WindowSize size);

// The terminal put into raw mode: no echo, no line editing, no signal keys,
// no output processing, 8-bit characters, reads of at least one byte. The
// previous mode comes back on Restore or when the object is destroyed
// (moved-from objects restore nothing).
class RawMode {
 public:
  // Errors: "get terminal mode: <reason>", "set terminal mode: <reason>".
  static base::Result<RawMode> Enter(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the saved mode back (once). Error: "restore terminal mode: <reason>".
  base::Status Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// A reader over a descriptor the caller keeps open (standard input). A read
// of 0 bytes is the end of the stream; EINTR is retried.
class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A writer over a descriptor the caller keeps open (standard output).
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

}  // namespace brantel::platform
