// The word parsing of the action command and the classification of a
// privileged action's failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

inline constexpr base::Duration kMaxActionLifetime = std::chrono::minutes(2);
inline constexpr base::Duration kDefaultActionLifetime = std::chrono::seconds(30);
inline constexpr int64_t kDefaultJournalLines = 100;

struct ActionOptions {
  std::string device;
  bool json = false;
  std::string configPath;
  base::Duration timeout{0};
  int64_t lines = 0;
  std::string action;
  std::string unit;

  // The journal lines sent: --lines for journal.tail, 0 for the others.
  uint16_t limit() const;
};

// action DEVICE [--json] [--config PATH] [--timeout DURATION] [--lines N]
// ACTION SERVICE.service. Errors: usage / device_required / 64 (the usage
// line); usage / invalid_arguments / 64 (the parser's error, or "action
// requires a supported action, an exact .service unit, timeout up to 2m,
// and 1-500 journal lines" for a word count, a bound or an action that does
// not fit; the unit's form is left to the request check).
base::Result<ActionOptions> parseActionArgs(const Args& words);

// The error object of a failed privileged action, with the exit code it
// ends the program with.
struct ActionErrorClass {
  machineError error;
  int exitCode = 0;
  friend bool operator==(const ActionErrorClass& a, const ActionErrorClass& b) {
    return a.error.category == b.error.category && a.error.code == b.error.code &&
           a.error.message == b.error.message && a.error.retryable == b.error.retryable && a.exitCode == b.exitCode;
  }
};

// The first matching rule wins: a deadline in the operation's error or as
// the context's error (timeout / operation_timeout / 69, retryable, the
// message "context deadline exceeded"); a cancellation (canceled /
// operation_canceled / 69, "context canceled"); the dual-identity sentinel
// (identity / dual_identity_required / 77); a refusal by the Agent's
// policy ("policy_denied", "local-acl", "replay", "invalid_request":
// authorization / the code / 77); a refusal the Agent may lift
// ("helper_unavailable", "policy_unavailable", "executor_unavailable":
// remote / the code / 69, retryable); any other refusal (remote / the code
// as sent / 70); anything else (remote / action_failed / 70). Apart from the
// context's two, the message is the operation error's text.
ActionErrorClass classifyActionError(const base::Error& err, const std::optional<base::Error>& ctx_err);

// The text mode's command error: timeout / operation_timeout / 69,
// retryable, around the deadline error itself when the deadline ended the
// operation; classifySessionError of a dual-identity failure; else remote /
// action_failed / 70 around the error.
base::Error actionTextError(const base::Error& err, const std::optional<base::Error>& ctx_err);

}  // namespace brantel::command
