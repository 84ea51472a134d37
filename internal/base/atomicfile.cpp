#include "internal/base/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/encoding.h"

namespace brantel::base {
namespace {

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  unsigned char buf[8];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Uniqueness, not secrecy, is what matters here; O_EXCL catches a clash.
      for (auto& b : buf) b = static_cast<unsigned char>(::getpid() ^ reinterpret_cast<uintptr_t>(&b));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Creates, fills, syncs and closes a temporary dot-file beside path and
// returns its name; removes it again on failure.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirOf(path);
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = dir + "/." + BaseOf(path) + ".tmp-" + RandomSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError(errno, "create temporary file for " + path));
  auto fail = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail(ErrnoError(errno, "chmod " + temp));
  if (Status st = WriteAll(fd, data, path); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError(errno, "sync " + path));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(ErrnoError(errno, "close " + path));
  return temp;
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "sync directory " + dir));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError(err, "sync directory " + dir));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  Result<std::string> temp = WriteTemp(path, data, options.mode);
  if (!temp) return Fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error e = ErrnoError(errno, "rename " + path);
    ::unlink(temp->c_str());
    return Fail(e);
  }
  if (options.sync_dir) return SyncDir(DirOf(path));
  return Ok();
}

Status WriteFileCreateOnly(const std::string& path, std::string_view data, mode_t mode) {
  // A cheap early answer; link(2) below is what actually guarantees it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return Fail(ErrnoError(EEXIST, "create " + path));
  Result<std::string> temp = WriteTemp(path, data, mode);
  if (!temp) return Fail(temp.error());
  if (::link(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return Fail(ErrnoError(err, (err == EEXIST ? "create " : "link ") + path));
  }
  if (::unlink(temp->c_str()) != 0) return Fail(ErrnoError(errno, "remove " + *temp));
  return SyncDir(DirOf(path));
}

}  // namespace brantel::base
