/*
 * Creates a uniquely named file with mkostemp and wraps each system call on its descriptor in an
 * error naming the operation and the path. The object owns both the descriptor and the name: the
 * destructor closes the one and unlinks the other unless keep_ is set.
 */
#include "internal/base/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brantel::base {

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string name = dir;
  if (!name.empty() && name.back() != '/') name.push_back('/');
  name.append(prefix).append("XXXXXX");
  // mkostemp replaces the six X's in name in place, so name then holds the real path of the file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + name));
  return TempFile(fd, std::move(name));
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)), keep_(other.keep_) {
  // The moved-from object must neither close nor unlink what this one now owns.
  other.fd_ = -1;
  other.keep_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_) ::unlink(name_.c_str());
}

Status TempFile::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(ErrnoError(errno, "chmod " + name_));
  return Ok();
}

Status TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write " + name_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status TempFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(ErrnoError(errno, "sync " + name_));
  return Ok();
}

Status TempFile::Close() {
  const int fd = fd_;
  // Cleared before the call, so the destructor never closes the descriptor again, even after a
  // failed close.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close " + name_));
  return Ok();
}

Status TempFile::Remove() {
  if (::unlink(name_.c_str()) != 0) return Fail(ErrnoError(errno, "remove " + name_));
  // Set only on success, so the destructor tries a failed unlink again.
  keep_ = true;
  return Ok();
}

}  // namespace brantel::base
