// The one rule table that turns a failed remote operation into a command
// error, so that every command reports the same kind of failure the same way.
#pragma once

#include "internal/base/error.h"

namespace brantel::command {

// Classifies a failure of an operation over a secure session. The first
// matching rule wins: a context deadline in the chain (timeout), the
// dual-identity sentinel (identity), a context cancellation (canceled),
// then words anywhere in the full text, case-sensitive, because failures
// that crossed the broker arrive as plain text; anything else is a
// retryable transport failure. `err` becomes the command error's cause
// unchanged, so the rendered message is its own text.
base::Error classifySessionError(const base::Error& err);

}  // namespace brantel::command
