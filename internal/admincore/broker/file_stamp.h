// What a file looked like, from its status alone: a change to its bytes,
// a rename over it, or a change of mode or owner changes its stamp. Used
// where a file's contents were read once and may be trusted again while
// the file keeps its stamp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/clock.h"

namespace brantel::admincore {

struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`, links followed; an empty path or a failed look-up
// gives an absent stamp.
FileStamp stampOf(const std::string& path);
// The stamp of a status already taken (of an open file, say).
FileStamp stampOf(const struct stat& st);

// A stamp taken at `now` proves the file unchanged only when its last
// change lies more than `settle` before: a write within the timestamps'
// resolution of the stamp could leave every field as it was. An absent
// stamp is settled.
bool stampSettled(const FileStamp& s, base::WallClock::TimePoint now, std::chrono::nanoseconds settle);

}  // namespace brantel::admincore
