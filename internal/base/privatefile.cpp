/*
 * Reads a file only after checking it through its open descriptor, and creates directory chains
 * with mode 0700. ReadPrivateFile opens the path, fstats the descriptor, checks type, owner,
 * forbidden mode bits and size in that order, then reads in a loop bounded by max_size plus one
 * byte. Every refusal is an Error tied to one of four sentinel errors and carries a
 * PrivateFileRefusal payload; OS failures carry their errno instead. MkdirAllPrivate walks the
 * path prefix by prefix, creating each missing level.
 */
#include "internal/base/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace brantel::base {
namespace {

// The message is the full text, the facts go in as payload and the sentinel is passed along with
// them, so callers can test the kind of refusal or read mode, owner and size.
Error Refuse(const Error& sentinel, std::string text, PrivateFileRefusal facts) {
  return Error::WithPayload(std::move(text), facts, &sentinel);
}

// Owns one descriptor and closes it on every return path of ReadPrivateFile; copying is deleted so
// it is closed once, and a negative value from a failed open is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Function-local statics: each call returns the same object.
const Error& ErrNotRegularFile() {
  static const Error e{"not a regular file"};
  return e;
}
const Error& ErrUnsafePermissions() {
  static const Error e{"unsafe permissions"};
  return e;
}
const Error& ErrWrongOwner() {
  static const Error e{"not owned by the current user"};
  return e;
}
const Error& ErrInvalidSize() {
  static const Error e{"invalid size"};
  return e;
}

Result<std::string> ReadPrivateFile(const std::string& path, const PrivateFileOptions& options) {
  using Kind = PrivateFileRefusal::Kind;
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO, O_NOCTTY keeps a terminal from
  // becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of child processes.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP && !options.follow_symlinks) {
      // O_NOFOLLOW reports a link at the final component as ELOOP; tell it
      // apart from a real loop by looking at the path itself.
      struct stat lst{};
      if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return Fail(Refuse(ErrNotRegularFile(), path + " is a symbolic link",
                           {Kind::kSymlink, static_cast<mode_t>(lst.st_mode & 07777), lst.st_uid,
                            static_cast<std::size_t>(lst.st_size)}));
    }
    // Any other failure, a real symlink loop included, keeps its errno for ErrnoOf.
    return Fail(ErrnoError(err, "open " + path));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat " + path));
  // Filled once from fstat, with the kind overwritten at each check; the mode is masked to 07777
  // so the message prints e.g. 0644.
  PrivateFileRefusal facts{Kind::kNotRegular, static_cast<mode_t>(st.st_mode & 07777), st.st_uid,
                           static_cast<std::size_t>(st.st_size)};
  if (!S_ISREG(st.st_mode)) return Fail(Refuse(ErrNotRegularFile(), path + " is not a regular file", facts));
  if (options.check_owner && st.st_uid != ::geteuid()) {
    facts.kind = Kind::kOwner;
    return Fail(Refuse(ErrWrongOwner(), path + " is not owned by the current user", facts));
  }
  // With the default 077, mode 0640 leaves 040 and is refused; with 022, mode 0644 leaves 0 and
  // passes.
  if ((st.st_mode & options.forbidden_mode_bits) != 0) {
    facts.kind = Kind::kPermissions;
    return Fail(Refuse(ErrUnsafePermissions(), fmt::format("{} has unsafe permissions {:04o}", path, facts.mode),
                       facts));
  }
  facts.kind = Kind::kSize;
  // Records the size that was found, from fstat or from the read, before building the refusal.
  auto too_large = [&](std::size_t size) {
    facts.size = size;
    return Fail(Refuse(ErrInvalidSize(), fmt::format("{} is larger than {} bytes", path, options.max_size), facts));
  };
  if (static_cast<uint64_t>(st.st_size) > options.max_size) return too_large(facts.size);

  // Read at most limit + 1 bytes: the size may have changed since fstat.
  std::string data;
  // Starts at the stat size plus one, capped at max_size plus one: a 5-byte file gets 6 bytes, so
  // the final read that returns 0 needs no growth.
  data.resize(std::min<std::size_t>(options.max_size, static_cast<std::size_t>(st.st_size)) + 1);
  std::size_t got = 0;
  // Growth doubles plus one but never past max_size plus one. A /proc file with stat size 0 and
  // max 3 grows 1, 3, 4 bytes; the fourth byte read ends the loop and gives too_large(4).
  while (got <= options.max_size) {
    if (got == data.size()) data.resize(std::min(options.max_size + 1, data.size() * 2 + 1));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // Interrupted reads retry without advancing.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // Catches a file that grew after fstat reported an accepted size.
  if (got > options.max_size) return too_large(got);
  // The minimum is checked against the bytes actually read.
  if (got < options.min_size) {
    facts.size = got;
    return Fail(Refuse(ErrInvalidSize(), fmt::format("{} is smaller than {} bytes", path, options.min_size), facts));
  }
  return data;
}

Status MkdirAllPrivate(const std::string& path) {
  // An empty path fails as ENOENT, as mkdir("") would.
  if (path.empty()) return Fail(ErrnoError(ENOENT, "mkdir "));
  // Walk the prefixes ending before each "/" and then the whole path.
  std::size_t pos = 0;
  // For "a/b/c/" the prefixes are "a", "a/b", "a/b/c"; the search starts at pos + 1, so a leading
  // "/" never yields an empty first prefix.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix == "/") continue;
    // When only slashes follow, this prefix is the last, so the loop does not try the same
    // directory again.
    if (pos != std::string::npos && path.find_first_not_of('/', pos) == std::string::npos) pos = std::string::npos;
    // chmod after mkdir because the umask may have removed bits from 0700.
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return Fail(ErrnoError(errno, "chmod " + prefix));
      continue;
    }
    const int err = errno;
    struct stat st{};
    // These errors can come from an entry that already exists, such as a parent the user cannot
    // write; stat decides, accepting a directory and reporting anything else as ENOTDIR.
    if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return Fail(ErrnoError(ENOTDIR, "mkdir " + prefix));
      }
    }
    // Otherwise the original errno is kept.
    return Fail(ErrnoError(err, "mkdir " + prefix));
  }
  return Ok();
}

}  // namespace brantel::base
