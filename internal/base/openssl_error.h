// Turning OpenSSL's per-thread error queue into Error values.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

// Takes every entry off this thread's OpenSSL error queue and returns
// "what: reason; reason (detail)"; with an empty queue, "what: failed"...
// unless `fallback` is given, which then replaces "failed". With an empty
// `what`, only the reasons. The form for failures a peer's bytes caused,
// where every reason helps to tell what the peer did.
Error OpenSSLError(std::string_view what, std::string_view fallback = "failed");

// Only the first entry, in OpenSSL's own "error:CODE:library::reason" form,
// as "what: error:...", or just "what" with an empty queue; the queue is
// left empty. The form for local key and certificate operations, whose
// texts are already part of stored diagnostics.
Error OpenSSLFirstError(std::string_view what);

// Empties this thread's OpenSSL error queue (before a call whose failure is
// read from it, so that stale entries do not leak into its text).
void ClearOpenSSLErrors();

}  // namespace brantel::base
