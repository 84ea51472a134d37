/*
 * Enforces the terminal protocol's field rules and reports the first rule that fails as a
 * base::Fail text. validateOpenRequest checks the fields both open versions share before it
 * branches on Version, so a bad identifier, terminal type or size is reported even when the
 * version is also wrong. validateServerMessage checks the version first and then accepts only the
 * message types the Agent may send.
 */
#include "internal/terminal/messages.h"

#include "internal/terminal/internal.h"

namespace brantel::terminal {

bool isRequestID(std::string_view id) {
  if (id.size() != 32) return false;
  // Uppercase hex fails here, so "0123456789ABCDEF…" is refused even though it has the right
  // length.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

bool validTerm(std::string_view term) {
  if (term.empty() || term.size() > kMaxTermLength) return false;
  // Only printable ASCII from '!' to '~' passes, so space, DEL and control bytes fail: "xterm 256"
  // and "x\x7f" are both refused.
  for (char c : term)
    if (c < '!' || c > '~') return false;
  return true;
}

bool validDimension(uint32_t v) { return v >= 1 && v <= kMaxDimension; }

Status validateExecCommand(const OpenRequest& req) {
  if (req.Mode != kExecMode) return base::Fail("exec v2 request has invalid mode");
  if (req.Command.empty() || req.Command.size() > kMaxExecEntries) return base::Fail("invalid exec command");
  // Only the first entry must be non-empty; a later empty argument such as {"ls", ""} passes.
  if (req.Command.front().empty()) return base::Fail("invalid exec argument");
  size_t total = 0;
  for (const std::string& arg : req.Command) {
    if (arg.find('\0') != std::string::npos) return base::Fail("invalid exec argument");
    total += arg.size();
    // The total is checked after each argument, so an over-long first argument fails before a NUL
    // in a later one is seen; 65535 + 1 bytes passes and 65535 + 2 fails.
    if (total > kMaxExecBytes) return base::Fail("exec command exceeds limit");
  }
  return base::Ok();
}

}  // namespace

Status validateOpenRequest(const OpenRequest& req) {
  if (!isRequestID(req.RequestID)) return base::Fail("invalid shell open request");
  if (!validTerm(req.Term)) return base::Fail("invalid terminal type");
  if (!validDimension(req.Rows) || !validDimension(req.Cols)) return base::Fail("invalid terminal dimensions");
  switch (req.Version) {
    case kShellVersion:
      // A version 1 request fails if either exec field is set; a version 2 request is checked by
      // validateExecCommand.
      if (!req.Mode.empty() || !req.Command.empty())
        return base::Fail("shell v1 request contains unsupported fields");
      return base::Ok();
    case kExecVersion:
      return validateExecCommand(req);
    default:
      return base::Fail("unsupported terminal open version");
  }
}

Status validateServerMessage(const Message& msg) {
  if (msg.Version != kMessageVersion) return base::Fail("unsupported shell message version");
  if (msg.Type == kTypeExit || msg.Type == kTypeExitConfirmed) {
    if (!msg.Data.empty() || msg.Rows != 0 || msg.Cols != 0) return base::Fail("invalid shell exit message");
    return base::Ok();
  }
  if (msg.Type == kTypeOutput || msg.Type == kTypeStderr) {
    // Rows and Cols are not checked for output, and Data must hold from 1 to kMaxOutputChunk
    // bytes.
    if (msg.Data.empty() || msg.Data.size() > kMaxOutputChunk) return base::Fail("invalid shell output message");
    return base::Ok();
  }
  // Types that only the Admin sends, such as input or exit-ack, also end up here.
  return base::Fail("unknown shell server message");
}

}  // namespace brantel::terminal
