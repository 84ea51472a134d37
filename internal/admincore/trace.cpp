/*
 * Stores a trace function in a context, keyed by the address of a file-local object. Each reported
 * stage goes first to the process-wide stage trace when that is on, then to the stored function.
 */
#include "internal/admincore/trace.h"

#include <memory>

#include "internal/base/stagetrace.h"

namespace brantel::admincore {

namespace {
const connectionTraceKey kTraceKey{};
}  // namespace

base::Context WithConnectionTrace(const base::Context& ctx, TraceFunc trace) {
  return base::WithValue(ctx, &kTraceKey, std::make_shared<const TraceFunc>(std::move(trace)));
}

void traceConnection(const base::Context& ctx, std::string_view stage, base::Context::TimePoint start) {
  if (base::StageTraceOn()) base::TraceStage(stage, start, base::StageClock::now());
  auto trace = ctx.ValueAs<TraceFunc>(&kTraceKey);
  // A context without the key, or one holding an empty function, gets only the process-wide
  // report.
  if (!trace || !*trace) return;
  (*trace)(stage, std::chrono::duration_cast<std::chrono::nanoseconds>(base::Context::Clock::now() - start));
}

}  // namespace brantel::admincore
