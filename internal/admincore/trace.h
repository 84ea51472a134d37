// The timing trace of a session opening: a function of (stage, elapsed time)
// that a command places in the context; the opening calls it at each stage,
// on the opening's own thread, in the process that opens the session.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"

namespace brantel::admincore {

// Stages, in the order a fresh opening reports them.
inline constexpr std::string_view kStageLocalState = "local-state";
inline constexpr std::string_view kStageIdentityPrep = "identity-prep";
inline constexpr std::string_view kStageDirectConnect = "direct-connect";
inline constexpr std::string_view kStageRelayRendezvous = "relay-rendezvous";
inline constexpr std::string_view kStageEndpointAuth = "endpoint-auth";
inline constexpr std::string_view kStageOpenTotal = "open-total";
// Stages of the pooled and upgraded roads.
inline constexpr std::string_view kStageLogicalAuth = "logical-auth";
inline constexpr std::string_view kStageDirectUnreachableRelayRetained = "direct-unreachable-relay-retained";

using TraceFunc = std::function<void(std::string_view stage, std::chrono::nanoseconds elapsed)>;

// The context key of the trace function (its address is the key).
struct connectionTraceKey {};

// A child of ctx carrying `trace`.
base::Context WithConnectionTrace(const base::Context& ctx, TraceFunc trace);

// Calls the context's trace function, if any, with the stage and the time
// since `start`.
void traceConnection(const base::Context& ctx, std::string_view stage, base::Context::TimePoint start);

}  // namespace brantel::admincore
