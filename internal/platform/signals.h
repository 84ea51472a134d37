// Termination signals turned into cancellation.
//
// SIGINT, SIGHUP and SIGTERM are blocked in every thread and received by one
// thread with sigwait(2); a signal cancels every context that asked for it.
// A signal that no live NotifyContext asked for takes its default action
// (the process ends by that signal), as if it had never been blocked, so a
// command that does not watch a signal can still be interrupted by it.
// SIGPIPE is ignored: writes to a closed pipe or socket fail with EPIPE.
#pragma once

#include <csignal>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::platform {

// Call first in main, before any other thread exists (threads inherit the
// blocked set only from their creator). Idempotent; later calls return the
// first call's result. Error: "start signal thread: ..." or the OS error of
// pthread_sigmask.
base::Status InitSignals();

// A child of parent that is canceled (ErrCanceled) when one of `signals`
// arrives; only SIGINT, SIGHUP and SIGTERM are watched, others in the list
// are ignored. The returned function unsubscribes and cancels the child;
// call it when done. Calls InitSignals() if main has not (too late to cover
// threads that already run).
std::pair<base::Context, base::CancelFunc> NotifyContext(const base::Context& parent,
                                                         std::vector<int> signals = {SIGINT, SIGHUP, SIGTERM});

}  // namespace brantel::platform
