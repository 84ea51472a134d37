/*
 * Provides low-level POSIX helpers for the key store: an owning descriptor wrapper, a temporary
 * file that unlinks itself unless told otherwise, recursive directory creation, full writes,
 * directory sync and bounded reads. UniqueFd and TempFile give up a descriptor by setting it to
 * -1, and that sentinel is what their destructors test. The loops in WriteAll, OpenForRead and
 * ReadAtMost retry on EINTR. Other failures come back as ErrnoError, with the operation and path
 * in the text.
 */
#include "internal/keystore/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace brantel::keystore::fs {

using base::ErrnoError;
using base::Fail;

// The self-check matters: without it a self-move would close the descriptor and then keep the
// closed number.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string name = (std::filesystem::path(dir) / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp rewrites the six X characters in place, so name holds the created path afterwards;
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + name));
  return TempFile(fd, std::move(name));
}

// The moved-from object gets fd -1 and keep_ true, so its destructor neither closes nor unlinks
// what the new object now owns.
TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), keep_(o.keep_) {
  o.fd_ = -1;
  o.keep_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_) ::unlink(name_.c_str());
}

base::Status TempFile::Close() {
  int fd = fd_;
  // fd_ is cleared before close, so the destructor never closes the number a second time even when
  // close fails; keep_ is untouched, so the file is still unlinked at destruction.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close " + name_));
  return base::Ok();
}

base::Status TempFile::Remove() {
  if (::unlink(name_.c_str()) != 0) return Fail(ErrnoError(errno, "remove " + name_));
  // Set only after unlink succeeds, so a failed Remove leaves the destructor to try again; once
  // set, the destructor never unlinks a name that may since have been reused.
  keep_ = true;
  return base::Ok();
}

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  // An existing directory succeeds at once without its mode being changed; an existing
  // non-directory fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return Fail(ErrnoError(ENOTDIR, "mkdir " + dir));
  }
  std::filesystem::path p(dir);
  // The root's parent is itself, which ends the recursion; a relative single name has no parent
  // and is created directly.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto ok = MkdirAll(p.parent_path().string(), mode); !ok) return ok;
  }
  // EEXIST is tolerated so that another process creating the same directory between the stat and
  // the mkdir is not an error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError(errno, "mkdir " + dir));
  return base::Ok();
}

base::Status WriteAll(int fd, const void* data, std::size_t size, const std::string& name) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write " + name));
    }
    // Short writes advance the pointer, and the loop continues until every byte is written.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return base::Ok();
}

base::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + dir));
  // The guard closes the descriptor on both the failure and the success path.
  UniqueFd guard(fd);
  if (::fsync(fd) != 0) return Fail(ErrnoError(errno, "sync " + dir));
  return base::Ok();
}

base::Result<UniqueFd> OpenForRead(const std::string& path, bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  return UniqueFd(fd);
}

base::Result<std::vector<std::uint8_t>> ReadAtMost(int fd, std::size_t limit, const std::string& name) {
  std::vector<std::uint8_t> out;
  while (out.size() < limit) {
    // Reads in chunks of at most 65536 bytes, growing the vector first; for a limit of 100000 the
    // first read asks for 65536 bytes and the second for 34464.
    std::size_t want = std::min<std::size_t>(limit - out.size(), 65536);
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      // The vector is shrunk back before retrying or failing, so it only ever holds bytes actually
      // read.
      out.resize(at);
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + name));
    }
    out.resize(at + static_cast<std::size_t>(n));
    // Zero bytes means end of file, so the result may be shorter than limit, and an empty file
    // gives an empty vector.
    if (n == 0) break;
  }
  return out;
}

}  // namespace brantel::keystore::fs
