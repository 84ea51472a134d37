// The log's files: names, the private-file check, the lock file, appending,
// the scan of one file, the segment names and the head's replacement.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/audit/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/privatefile.h"
#include "internal/base/tempfile.h"
#include "internal/base/workers.h"

namespace brantel::audit {
namespace {

using base::Error;
using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Error osError(std::string_view op, const std::string& path) {
  return ErrnoError(errno, std::string(op) + " " + path);
}

// Closes a descriptor once, on every way out.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close.
  Status close(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(osError("close", path));
    return Ok();
  }

 private:
  int fd_;
};

Status checkPrivateRegular(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Fail("audit file must be a regular file");
  if (st.st_mode & 077) return Fail("audit log permissions are too broad");
  return Ok();
}

}  // namespace

std::string headPath(const std::string& log_path) { return log_path + ".rotation.json"; }
std::string lockPath(const std::string& log_path) { return log_path + ".lock"; }

std::string archivePath(const std::string& log_path, uint64_t n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(n));
  return log_path + ".segment-" + digits;
}

std::string logDirectory(const std::string& log_path) {
  std::string dir = std::filesystem::path(log_path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Result<struct stat> auditInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(osError("lstat", path));
  if (auto ok = checkPrivateRegular(st); !ok) return Fail(ok.error());
  return st;
}

Status prepareAuditLogFile(int fd, const std::string& path) {
  if (::fchmod(fd, 0600) != 0) return Fail(osError("chmod", path));
  return Ok();
}

Status syncAuditDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", dir));
  FdGuard guard(fd);
  if (::fsync(fd) != 0) return Fail(osError("sync", dir));
  return guard.close(dir);
}

Status appendLine(const std::string& path, std::string_view json) {
  const std::string dir = logDirectory(path);
  if (auto ok = base::MkdirAllPrivate(dir); !ok) return ok;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (static_cast<uint64_t>(st.st_size) + json.size() + 1 > kMaxFileSize)
      return Fail("audit log exceeds size limit");
  } else if (errno != ENOENT) {
    return Fail(osError("stat", path));
  }
  // The walk before the append refused a link; O_NOFOLLOW keeps one that
  // appears in between from redirecting the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::Wrap("open audit log", osError("open", path)));
  FdGuard guard(fd);
  if (auto ok = prepareAuditLogFile(fd, path); !ok) return ok;
  std::string line(json);
  line += '\n';
  // One write call, so that concurrent appenders (which the lock excludes
  // anyway) could never interleave inside a line.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(base::Wrap("append audit event", osError("write", path)));
  if (static_cast<std::size_t>(n) != line.size())
    return Fail(base::Wrap("append audit event", base::ErrShortWrite()));
  if (::fsync(fd) != 0) return Fail(osError("sync", path));
  if (auto ok = guard.close(path); !ok) return ok;
  return syncAuditDirectory(dir);
}

Result<platform::FileLock> lockAudit(const std::string& lock_path) {
  auto lock = platform::FileLock::Open(lock_path);
  if (!lock) {
    // Setting the mode of the opened file fails on its own words.
    if (base::As<platform::FileLockChmodError>(lock.error())) return Fail(lock.error());
    return Fail(base::Wrap("open audit lock", lock.error()));
  }
  if (auto ok = lock->Lock(); !ok) return Fail(base::Wrap("lock audit log", ok.error()));
  return std::move(*lock);
}

namespace {

// Lines per task handed to a checking thread: the claim is one atomic
// step, and a small task leaves little for the others to wait for at the
// end of a batch or when a thread is preempted in the middle of one.
constexpr std::size_t kLinesPerTask = 2;
// Fewer lines are checked by the calling thread alone. One line is about
// 60 microseconds of signature check, a waiting helper wakes in tens of
// microseconds, and the caller never waits for one to wake: from two
// tasks on, sharing them shortens even a young log's check, which every
// audited operation pays twice.
constexpr std::size_t kMinLinesToSpread = 2 * kLinesPerTask;

}  // namespace

LineChecker::LineChecker(const std::array<uint8_t, 32>& public_key) : verifier_(public_key) {}

base::WorkerPool::Run LineChecker::Start(const std::vector<std::string_view>& lines, uint64_t first_sequence,
                                         std::vector<CheckedEntry>& out) {
  // Entries of the last batch are overwritten in place, keeping their texts'
  // storage.
  out.resize(lines.size());
  auto task = [this, &lines, &out, first_sequence](std::size_t t) {
    const std::size_t begin = t * kLinesPerTask;
    const std::size_t end = std::min(lines.size(), begin + kLinesPerTask);
    for (std::size_t i = begin; i < end; i++) checkLine(lines[i], first_sequence + i, verifier_, out[i]);
  };
  const std::size_t tasks = (lines.size() + kLinesPerTask - 1) / kLinesPerTask;
  if (lines.size() < kMinLinesToSpread) {
    for (std::size_t t = 0; t < tasks; t++) task(t);
    return {};
  }
  // The process's helpers, started by the first large batch and kept: a
  // Record pays for no thread start of its own.
  return base::WorkerPool::Process().Start(tasks, task);
}

void LineChecker::Buffer::Reserve(std::size_t size) {
  if (capacity >= size) return;
  // Not cleared: only bytes read into it are ever looked at.
  bytes = std::make_unique_for_overwrite<char[]>(size);
  capacity = size;
}

Status scanFile(const std::string& path, bool allow_missing, uint64_t& sequence, Hash32& previous,
                const std::array<uint8_t, 32>& public_key, const EntryVisitor* visitor, LineChecker* checker) {
  std::optional<LineChecker> own;
  if (!checker) checker = &own.emplace(public_key);
  auto info = auditInfo(path);
  if (!info) {
    if (allow_missing && base::ErrnoOf(info.error()) == ENOENT) return Ok();
    return Fail(info.error());
  }
  if (static_cast<uint64_t>(info->st_size) > kMaxFileSize) return Fail("audit segment exceeds size limit");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path));
  FdGuard guard(fd);
  // The file examined by name must be the one opened.
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(osError("stat", path));
  if (auto ok = checkPrivateRegular(st); !ok) return ok;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return Fail("audit segment exceeds size limit");
  if (st.st_size > 0) {
    char last = 0;
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0) return Fail(osError("read", path));
    if (n != 1 || last != '\n') return Fail("incomplete audit append");
  }

  const std::string key_text = publicKeyText(public_key);
  // The verdicts on a checked batch, line by line in order: the first line
  // that fails ends the scan with its own error, whatever the lines after
  // it hold.
  auto verdicts = [&](const LineChecker::Buffer& batch) -> Status {
    for (const CheckedEntry& c : batch.checked) {
      if (auto ok = entryVerdict(c, sequence + 1, previous, key_text); !ok) return ok;
      previous = c.hash;
      sequence++;
      if (visitor && *visitor) {
        if (auto ok = (*visitor)(c.e); !ok) return ok;
      }
    }
    return Ok();
  };

  // The file is read in batches into the checker's two buffers in turn:
  // while the lines of one batch are being checked, the calling thread
  // reads and splits the next and then gives the verdicts on the one
  // before, so the checking threads never wait for it. A small log needs
  // no large buffer; one byte more than the file sees its end in the same
  // read. Each buffer starts with the unfinished line of the batch before.
  const std::size_t read_size = std::min<std::size_t>(kScanReadSize, static_cast<std::size_t>(st.st_size) + 1);
  for (LineChecker::Buffer& b : checker->buffers) b.Reserve(kMaxLineSize + 1 + read_size);
  std::string_view unfinished;
  uint64_t next_sequence = sequence + 1, total = 0;
  base::WorkerPool::Run checking;  // of the batch before, when there is one
  const LineChecker::Buffer* checked = nullptr;
  for (std::size_t turn = 0;; turn ^= 1) {
    LineChecker::Buffer& batch = checker->buffers[turn];
    std::copy(unfinished.begin(), unfinished.end(), batch.bytes.get());
    ssize_t n;
    do {
      n = ::read(fd, batch.bytes.get() + unfinished.size(), read_size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(osError("read", path));
    total += static_cast<uint64_t>(n);
    if (total > kMaxFileSize) return Fail("audit segment exceeds size limit");
    const std::string_view bytes(batch.bytes.get(), unfinished.size() + static_cast<std::size_t>(n));
    batch.lines.clear();
    std::size_t start = 0;
    bool too_long = false;
    for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
      if (lf - start > kMaxLineSize) {
        too_long = true;
        break;
      }
      batch.lines.push_back(bytes.substr(start, lf - start));
    }
    const bool end = n == 0;
    unfinished = bytes.substr(start);
    // The last byte was a line feed when checked; anything left at the end
    // means the file changed under the lock, and is read as one more line.
    if (end && !unfinished.empty()) batch.lines.push_back(unfinished);
    too_long = too_long || unfinished.size() > kMaxLineSize;

    auto next = checker->Start(batch.lines, next_sequence, batch.checked);
    next_sequence += batch.lines.size();
    if (checked != nullptr) {
      checking.Wait();
      if (auto ok = verdicts(*checked); !ok) return ok;
    }
    checking = std::move(next);
    checked = &batch;
    // The lines before a line that is too long are judged first.
    if (too_long || end) {
      checking.Wait();
      if (auto ok = verdicts(batch); !ok) return ok;
      if (too_long) return Fail("audit line too long");
      return Ok();
    }
  }
}

Status checkArchiveNames(const std::string& log_path, uint64_t segments) {
  const std::string dir = logDirectory(log_path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT && segments == 0) return Ok();
    return Fail(osError("open", dir));
  }
  const std::string prefix = std::filesystem::path(log_path).filename().string() + ".segment-";
  uint64_t count = 0;
  Status result = Ok();
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    const std::string_view name(de->d_name);
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    const bool parsed = !rest.empty() && ec == std::errc() && end == rest.data() + rest.size();
    if (!parsed || n < 1 || n > segments ||
        std::filesystem::path(archivePath(log_path, n)).filename().string() != name) {
      result = Fail("unexpected audit archive");
      break;
    }
    count++;
  }
  if (result && errno != 0) result = Fail(osError("read", dir));
  ::closedir(d);
  if (!result) return result;
  if (count == segments) return Ok();
  if (segments > 0 && count == segments - 1) {
    struct stat st;
    if (::lstat(archivePath(log_path, segments).c_str(), &st) != 0 && errno == ENOENT) return Ok();
  }
  return Fail("missing audit archive");
}

Status writeAuditHead(const std::string& log_path, std::string_view json,
                      const std::function<Status(std::string_view)>& fault) {
  const std::string dir = logDirectory(log_path);
  // Removed with its name on every failure below.
  auto tmp = base::TempFile::Create(dir, ".audit-rotation-");
  if (!tmp) return Fail(tmp.error());
  if (auto ok = tmp->Chmod(0600); !ok) return ok;
  if (auto ok = tmp->Write(json); !ok) return ok;
  if (auto ok = tmp->Sync(); !ok) return ok;
  if (auto ok = tmp->Close(); !ok) return ok;
  if (fault) {
    if (auto ok = fault("head-temporary"); !ok) return ok;
  }
  if (::rename(tmp->Name().c_str(), headPath(log_path).c_str()) != 0) return Fail(osError("rename", tmp->Name()));
  tmp->Keep();
  return syncAuditDirectory(dir);
}

}  // namespace brantel::audit
