// Stage timing for the benchmarks: where one command's time goes, from the
// process's start to its exit, in every process that takes part (a command
// and the Core broker that serves it).
//
// When the environment variable BRANTEL_STAGE_TRACE names a file as the
// process starts, every finished span appends one JSON line to it:
//   {"pid":1234,"stage":"audit-verify","start_ns":...,"end_ns":...}
// in nanoseconds of the monotonic clock that std::chrono::steady_clock reads,
// which every process on the machine shares, so that the lines of several
// processes and the benchmark's own times line up. Stage names are fixed
// words; nothing else about the work is written. Without the variable a
// span costs one test of a flag.
#pragma once

#include <chrono>
#include <string_view>

namespace brantel::base {

using StageClock = std::chrono::steady_clock;

// Whether this process writes stage lines.
bool StageTraceOn();

// Writes one line for a stage that ran from `start` to `end`.
void TraceStage(std::string_view stage, StageClock::time_point start, StageClock::time_point end);

// A span from its construction to End or its destruction, whichever comes
// first. `stage` must outlive it (a string literal).
class StageSpan {
 public:
  explicit StageSpan(std::string_view stage) : stage_(stage) {
    if (StageTraceOn()) start_ = StageClock::now();
  }
  ~StageSpan() { End(); }
  StageSpan(const StageSpan&) = delete;
  StageSpan& operator=(const StageSpan&) = delete;
  void End() {
    if (!ended_ && StageTraceOn()) TraceStage(stage_, start_, StageClock::now());
    ended_ = true;
  }

 private:
  std::string_view stage_;
  StageClock::time_point start_{};
  bool ended_ = false;
};

}  // namespace brantel::base
