/*
 * Turns a failed session operation into a command error. Sentinel checks on the error chain run
 * first, then case-sensitive substring checks on the full text, and the first hit fixes category,
 * code, exit code and retryable. make() keeps the original error as the cause, so sentinels can
 * still be found and the text is unchanged.
 */
#include "internal/command/session_error_internal.h"

#include <initializer_list>
#include <string_view>

#include "internal/command/command_error.h"
#include "internal/session/proof.h"

namespace brantel::command {
namespace {

// This is a plain substring search, case-sensitive, that returns at the first word found, so
// "pair" also matches "paired" and "pairing".
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// The error is stored unchanged as the cause. The new error's text and sentinel matching therefore
// still reflect err.
base::Error make(const base::Error& err, const char* category, const char* code, int exitCode, bool retryable) {
  commandError ce;
  ce.err = err;
  ce.category = category;
  ce.code = code;
  ce.exitCode = exitCode;
  ce.retryable = retryable;
  return MakeCommandError(std::move(ce));
}

}  // namespace

// The order decides overlaps. A deadline anywhere in the chain beats dual identity, and dual
// identity beats cancellation. The word rules only see the text, so "output limit: permission
// denied" becomes authorization_failed, because the identity rule comes before the output-limit
// rule. "not authorized" needs the space, so "target-not-authorized" misses that rule and falls
// back to transport.
base::Error classifySessionError(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded()))
    return make(err, kCategoryTimeout, "operation_timeout", kExitUnavailable, true);
  if (base::Is(err, session::ErrDualIdentityRequired()))
    return make(err, kCategoryIdentity, "dual_identity_required", kExitNoPermission, false);
  if (base::Is(err, base::ErrCanceled()))
    return make(err, kCategoryCanceled, "operation_canceled", kExitUnavailable, false);
  const std::string& text = err.Text();
  if (containsAny(text, {"local-port-conflict"}))
    return make(err, kCategoryLocal, "local_port_conflict", kExitUnavailable, false);
  if (containsAny(text, {"owner-forward-unavailable", "owner-forward-failed", "owner-unavailable"}))
    return make(err, kCategoryConfiguration, "owner_forward_unavailable", kExitNoPermission, false);
  if (containsAny(text, {"outside-authorized-root"}))
    return make(err, kCategoryIdentity, "path_not_authorized", kExitNoPermission, false);
  if (containsAny(text, {"does not authorize", "not authorized", "permission denied", "revoked", "identity", "pair"}))
    return make(err, kCategoryIdentity, "authorization_failed", kExitNoPermission, false);
  if (containsAny(text, {"output limit"})) return make(err, kCategoryRemote, "output_limit", kExitSoftware, false);
  // Anything unmatched, including connection resets and I/O timeouts that are not context
  // deadlines, is treated as a retryable transport failure.
  return make(err, kCategoryTransport, "session_failed", kExitUnavailable, true);
}

}  // namespace brantel::command
