/*
 * Finds the running program's path by reading the /proc/self/exe link into a buffer that doubles
 * until the link fits, then drops the kernel's trailing mark of a deleted file.
 */
#include "internal/platform/executable.h"

#include <unistd.h>

#include <cerrno>

namespace brantel::platform {

base::Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::Wrap("find executable", base::ErrnoError(errno, "readlink /proc/self/exe")));
    // readlink truncates silently and adds no terminator, so only n below the size proves the
    // whole link was read; 256 bytes into 256 retries with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace brantel::platform
