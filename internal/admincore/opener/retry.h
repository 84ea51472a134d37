// How the opening tells failures apart: the dial markers that the path
// upgrade looks for, and the classifications used by the retry loops.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::admincore {

using base::Error;

// Payloads of the two dial markers. A marked error shows the held error's
// text unchanged but does not unwrap to it (Is does not see through); find
// the marker with base::As. When the dial ended because a context ended,
// the marker's only cause is that context's error, so that time-outs and
// cancellations stay recognisable without exposing the held error. A
// direct listener that failed the handshake before it sent any credentials
// is marked as a failed direct dial too: the path was not reached.
struct directDialError {
  Error Err{""};
};
struct relayDialError {
  Error Err{""};
};
Error newDirectDialError(const Error& err, const std::optional<Error>& context_err = std::nullopt);
Error newRelayDialError(const Error& err, const std::optional<Error>& context_err = std::nullopt);

// Payload that marks the failure of a network dial (the operation "dial"),
// put on the errors of the dialers the opening uses. Text and cause stay.
struct DialOpError {};
Error markDialError(const Error& err);

// True for end of stream, unexpected end of stream, a closed connection, a
// reset or a broken pipe anywhere in the chain, or a network time-out.
bool retryableOpenError(const Error& err);

// True when the error is or wraps a failed network dial, or a network
// time-out.
bool relayNetworkUnavailable(const Error& err);

// Waits `d`; true when the whole duration passed, false when ctx ended first.
bool waitForRetry(const base::Context& ctx, std::chrono::nanoseconds d);

}  // namespace brantel::admincore
