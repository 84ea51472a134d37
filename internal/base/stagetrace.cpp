#include "internal/base/stagetrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace brantel::base {
namespace {

// The trace file, opened once; -1 when the process writes no trace.
int traceFd() {
  static const int fd = [] {
    const char* path = std::getenv("BRANTEL_STAGE_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

int64_t nanos(StageClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool StageTraceOn() { return traceFd() >= 0; }

void TraceStage(std::string_view stage, StageClock::time_point start, StageClock::time_point end) {
  const int fd = traceFd();
  if (fd < 0) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "{\"pid\":%ld,\"stage\":\"%.*s\",\"start_ns\":%lld,\"end_ns\":%lld}\n",
                              static_cast<long>(::getpid()), static_cast<int>(stage.size()), stage.data(),
                              static_cast<long long>(nanos(start)), static_cast<long long>(nanos(end)));
  // One write per line: lines of concurrent threads and processes never
  // interleave in an append-only file.
  if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!::write(fd, line, static_cast<size_t>(n));
}

}  // namespace brantel::base
