/*
 * Writes command output and renders failed commands. WriteText is the one write path: it flushes
 * and turns a stream failure into an error, carrying errno when it is set. RenderError chooses
 * between a JSON envelope line and an escaped "brantel: " text line by reading the raw argument
 * words, and prints nothing when any command error in the chain is silent.
 */
#include "internal/command/output.h"

#include <array>
#include <cerrno>
#include <string_view>

#include "internal/base/jsonwrite.h"
#include "internal/base/quote.h"
#include "internal/command/command_error.h"
#include "internal/command/internal.h"

namespace brantel::command {
namespace {

// Any command error in the chain, not only the first, may carry the flag.
bool anySilent(const base::Error& err) {
  // Checks this node's own payload, then recurses into the cause and into every joined error.
  if (const commandError* ce = err.PayloadHere<commandError>(); ce && ce->silent) return true;
  if (const base::Error* cause = err.Cause(); cause && anySilent(*cause)) return true;
  for (const base::Error& j : err.Joined())
    if (anySilent(j)) return true;
  return false;
}

// The nine file operations, matched exactly.
constexpr std::array<std::string_view, 9> kFileOperations = {
    "edit", "list", "stat", "mkdir", "cancel", "rename", "remove", "upload", "download"};

bool isFileOperation(std::string_view word) {
  for (std::string_view op : kFileOperations)
    if (word == op) return true;
  return false;
}

}  // namespace

base::Status WriteText(std::ostream& out, std::string_view text) {
  // errno is cleared first, so a nonzero value after a failed write was set during this write and
  // not left from earlier.
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (out) return base::Ok();
  int code = errno;
  // clear resets the stream's failure state, so later writes to the same stream are not refused.
  out.clear();
  if (code != 0) return base::Fail(base::ErrnoError(code, "write output"));
  // A failure that set no errno gets a fixed message.
  return base::Fail("write output: failed");
}

base::Status writeMachine(std::ostream& out, std::string_view schema, bool ok,
                          std::string_view operation,
                          const std::optional<machineDevice>& device,
                          const std::optional<nlohmann::ordered_json>& result,
                          const std::optional<machineError>& error) {
  // ordered_json keeps insertion order: schema, ok and operation first. An absent optional leaves
  // its key out entirely.
  nlohmann::ordered_json envelope;
  envelope["schema"] = schema;
  envelope["ok"] = ok;
  envelope["operation"] = operation;
  if (device) envelope["device"] = {{"subject", device->subject}, {"instance", device->instance}};
  if (result) envelope["result"] = *result;
  if (error)
    envelope["error"] = {{"category", error->category},
                         {"code", error->code},
                         {"message", error->message},
                         {"retryable", error->retryable}};
  return WriteText(out, base::EncodeJSONLine(envelope, {.escape_html = false}));
}

bool wantsJSON(const Args& args) {
  for (const std::string& word : args) {
    // "--" ends the scan, so a "--json" after it counts as an operand.
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

std::string operationName(const Args& args) {
  if (args.empty()) return "unknown";
  if (args[0] == "file") {
    // The third word is tried first, for "file DEVICE OP": "file agent-1 stat" gives "file.stat".
    // "file list /srv" falls back to the second word. When both are operation names, as in "file
    // cancel list", the third wins and gives "file.list".
    if (args.size() >= 3 && isFileOperation(args[2])) return "file." + args[2];
    if (args.size() >= 2 && isFileOperation(args[1])) return "file." + args[1];
  }
  // Any other command, or a file command without a known operation, is named by its first word.
  return args[0];
}

void RenderError(const Args& args, const base::Error& err, std::ostream& out) {
  if (anySilent(err)) return;
  if (wantsJSON(args)) {
    // Without a command error, the envelope uses the internal category, code "operation_failed"
    // and not retryable. The message is always the full error text.
    machineError me{kCategoryInternal, "operation_failed", err.Text(), false};
    if (const commandError* ce = FindCommandError(err)) {
      me.category = ce->category;
      me.code = ce->code;
      me.retryable = ce->retryable;
    }
    (void)writeMachine(out, kSchema, false, operationName(args), std::nullopt, std::nullopt, me);
    return;
  }
  // The text may carry what a device or the network sent (refusal codes,
  // remote standard error): its controls must not reach the terminal.
  (void)WriteText(out, "brantel: " + base::EscapeControls(err.Text()) + "\n");
}

}  // namespace brantel::command
