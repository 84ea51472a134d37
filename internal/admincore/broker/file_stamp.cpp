/*
 * Builds FileStamps from a status already taken or from a path, and tells whether a stamp is old
 * enough that a later identical stamp proves the file unchanged.
 */
#include "internal/admincore/broker/file_stamp.h"

namespace brantel::admincore {
namespace {

// Seconds and nanoseconds as one count: 1 s and 5 ns give 1000000005.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp stampOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  // An empty path or a failed stat gives the default stamp: present false, every other field zero.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return stampOf(st);
}

bool stampSettled(const FileStamp& s, base::WallClock::TimePoint now, std::chrono::nanoseconds settle) {
  if (!s.present) return true;
  // Both times must lie strictly before now minus settle: with now at 100 s and settle at 2 s, the
  // limit is 98 s, so a ctime of exactly 98 s is not yet settled.
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - settle).count();
  return s.mtime_ns < limit && s.ctime_ns < limit;
}

}  // namespace brantel::admincore
