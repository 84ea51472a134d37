// Package-private parts of privileged actions: the check of a request at a
// given time.
// Used by the package's sources and tests only.
#pragma once

#include <chrono>
#include <optional>

#include "internal/privileged/privileged.h"

namespace brantel::privileged {

// Checks a request at `now` (the current time when none is given); the
// first failure wins: "invalid privileged action request metadata" (version,
// request identifier, nonce), "invalid privileged action or resource" (the
// action, or a unit that is not 1 to 128 characters of letters, digits and
// "_.@:-" followed by ".service", or that begins with "-" so that it can
// never be taken for an option), "privileged action request is expired or
// exceeds lifetime" (the expiry must lie after the second of `now` and at
// most 120 s after it), "journal tail limit must be between 1 and 500",
// "limit is only valid for journal.tail".
Status ValidateRequest(std::optional<std::chrono::system_clock::time_point> now, const Request& req);

}  // namespace brantel::privileged
