// Rendering of errors at the entry point and the versioned JSON envelope
// that carries every JSON result and error of the command line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace brantel::command {

using Args = std::vector<std::string>;

inline constexpr std::string_view kSchema = "brantel.cli/v1";

struct machineDevice {
  std::string subject;
  std::string instance;
};

struct machineError {
  std::string category;
  std::string code;
  std::string message;
  bool retryable = false;
};

// Writes one envelope as a single JSON line (HTML escaping off) followed by a
// newline; "device", "result" and "error" appear only when given. `result`
// is the command's result record in its JSON form (codec::ToJSON keeps its
// field order). Returns the write's error.
base::Status writeMachine(std::ostream& out, std::string_view schema, bool ok,
                          std::string_view operation,
                          const std::optional<machineDevice>& device,
                          const std::optional<nlohmann::ordered_json>& result,
                          const std::optional<machineError>& error);

// Renders an error once, for the entry point: nothing when a command error
// in the chain is silent; an error envelope in JSON mode; else the line
// "brantel: <text>" with the text's controls escaped (base::EscapeControls).
// Write failures are ignored.
void RenderError(const Args& args, const base::Error& err, std::ostream& out);

// Writes and flushes `text`; a failed write is an error ("write output: "
// and the OS reason when there is one).
base::Status WriteText(std::ostream& out, std::string_view text);

}  // namespace brantel::command
