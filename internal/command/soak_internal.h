// The observation loop of soak: repeated verifications at an interval for a
// bounded duration, each reported as one JSON line, then a summary line.
// The verification, the clocks and the wait are handed in, so the loop runs
// on virtual time in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "internal/admincore/operations/diagnosis.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace brantel::command {

inline constexpr std::string_view kErrDuplicateSession = "duplicate session identifier";

struct soakSummary {
  bool completed = false;
  int64_t attempts = 0;
  int64_t verified = 0;
  int64_t failures = 0;
  int64_t duplicateSessions = 0;
};

// The summary's JSON line, keys in their fixed order, "<", ">" and "&"
// escaped.
std::string soakSummaryLine(const soakSummary& s);

struct SoakEnv {
  // One verification under the attempt's context.
  std::function<admincore::Verification(const base::Context&)> verify;
  base::Clocks clocks{};
  // Waits until `until` on the steady clock; false when ctx ended first.
  std::function<bool(const base::Context&, base::SteadyClock::TimePoint until)> waitUntil;
};

// Attempts at once and then each `interval` after the previous attempt
// ended, until `duration` has passed since the start (completed) or
// `run` ends; each attempt runs under a child of `run` that ends after
// `attempt_timeout`. An attempt running when the duration ends is finished
// and recorded first. A repeated session identifier of a verified attempt
// is a duplicate: counted as such and written with verified false and the
// error "duplicate session identifier". Record write failures do not stop
// the run; the summary is not written here.
soakSummary observeSessions(const base::Context& run, base::Duration duration, base::Duration interval,
                            base::Duration attempt_timeout, const SoakEnv& env, std::ostream& out);

}  // namespace brantel::command
