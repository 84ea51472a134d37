#include "internal/command/output.h"

#include <array>
#include <cerrno>
#include <string_view>

#include "internal/command/command_error.h"
#include "internal/buildinfo/json_standin.h"

namespace brantel::command {
namespace {

void appendMember(std::string& out, std::string_view key) {
  buildinfo::standin::AppendJSONString(out, key);
  out += ':';
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendMember(out, key);
  buildinfo::standin::AppendJSONString(out, value);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  appendMember(out, key);
  out += value ? "true" : "false";
}

// Any command error in the chain, not only the first, may carry the flag.
bool anySilent(const base::Error& err) {
  if (const commandError* ce = err.PayloadHere<commandError>(); ce && ce->silent) return true;
  if (const base::Error* cause = err.Cause(); cause && anySilent(*cause)) return true;
  for (const base::Error& j : err.Joined())
    if (anySilent(j)) return true;
  return false;
}

constexpr std::array<std::string_view, 9> kFileOperations = {
    "edit", "list", "stat", "mkdir", "cancel", "rename", "remove", "upload", "download"};

bool isFileOperation(std::string_view word) {
  for (std::string_view op : kFileOperations)
    if (word == op) return true;
  return false;
}

}  // namespace

base::Status CheckWritten(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return base::Ok();
  int code = errno;
  out.clear();
  if (code != 0) return base::Fail(base::ErrnoError(code, "write output"));
  return base::Fail("write output: failed");
}

base::Status writeMachine(std::ostream& out, std::string_view schema, bool ok,
                          std::string_view operation,
                          const std::optional<machineDevice>& device,
                          const std::optional<std::string>& resultJSON,
                          const std::optional<machineError>& error) {
  std::string line = "{";
  appendText(line, "schema", schema);
  line += ',';
  appendBool(line, "ok", ok);
  line += ',';
  appendText(line, "operation", operation);
  if (device) {
    line += ',';
    appendMember(line, "device");
    line += '{';
    appendText(line, "subject", device->subject);
    line += ',';
    appendText(line, "instance", device->instance);
    line += '}';
  }
  if (resultJSON) {
    line += ',';
    appendMember(line, "result");
    line += *resultJSON;
  }
  if (error) {
    line += ',';
    appendMember(line, "error");
    line += '{';
    appendText(line, "category", error->category);
    line += ',';
    appendText(line, "code", error->code);
    line += ',';
    appendText(line, "message", error->message);
    line += ',';
    appendBool(line, "retryable", error->retryable);
    line += '}';
  }
  line += "}\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  return CheckWritten(out);
}

bool wantsJSON(const Args& args) {
  for (const std::string& word : args) {
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

std::string operationName(const Args& args) {
  if (args.empty()) return "unknown";
  if (args[0] == "file") {
    if (args.size() >= 3 && isFileOperation(args[2])) return "file." + args[2];
    if (args.size() >= 2 && isFileOperation(args[1])) return "file." + args[1];
  }
  return args[0];
}

void RenderError(const Args& args, const base::Error& err, std::ostream& out) {
  if (anySilent(err)) return;
  if (wantsJSON(args)) {
    machineError me{kCategoryInternal, "operation_failed", err.Text(), false};
    if (const commandError* ce = FindCommandError(err)) {
      me.category = ce->category;
      me.code = ce->code;
      me.retryable = ce->retryable;
    }
    (void)writeMachine(out, kSchema, false, operationName(args), std::nullopt, std::nullopt, me);
    return;
  }
  std::string line = "brantel: " + err.Text() + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace brantel::command
