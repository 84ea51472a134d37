// Turning OpenSSL's per-thread error queue into Error values.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::netio {

// Takes every entry off this thread's OpenSSL error queue and returns
// "what: reason; reason (detail)"; with an empty queue, "what: failed"...
// unless `fallback` is given, which then replaces "failed". With an empty
// `what`, only the reasons.
base::Error OpenSslError(std::string_view what, std::string_view fallback = "failed");

// Empties this thread's OpenSSL error queue (before a call whose failure is
// read from it, so that stale entries do not leak into its text).
void ClearOpenSslErrors();

}  // namespace brantel::netio
