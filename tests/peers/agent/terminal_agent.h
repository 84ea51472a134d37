// The test Agent's side of the terminal protocol: it answers the open
// request and then plays a remote program, with switches for the faults the
// Admin must refuse.
//
// Two programs: the echo program (in-process tests) copies every input back
// as output and exits at the end of input; the process program runs the
// requested command with pipes, or for a shell request /bin/sh under a
// pseudo-terminal whose size follows the Admin's resizes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/netio/conn.h"
#include "internal/terminal/messages.h"

namespace brantel::testagent {

// What the Agent does wrong on purpose. The defaults are a correct Agent.
struct TerminalFaults {
  // The open response.
  bool silent_open = false;                    // read the request, never answer
  std::optional<uint16_t> response_version;    // answer with this version
  std::optional<std::string> response_request_id;
  std::optional<std::string> response_session_id;
  bool refuse = false;                         // Accepted false
  std::string reason_code;                     // sent with a refusal
  // The stream (the Agent's messages).
  uint16_t message_version = terminal::kMessageVersion;
  bool oversized_output = false;    // an output of 32769 bytes first
  bool empty_output = false;        // an output without data first
  bool exit_with_data = false;      // the exit carries data
  std::string unknown_type;         // a message of this type first
  bool confirm_without_exit = false;  // exit-confirmed at once
  bool duplicate_exit = false;        // exec: a second exit instead of waiting
  bool output_after_exit = false;     // exec: output after the acknowledgement
  bool stderr_after_exit = false;     // exec: stderr after the acknowledgement
  bool never_confirm = false;         // exec: read on after the acknowledgement
  bool exit_at_once = false;          // exit right after accepting
  // Told when a silent fault begins to hold the Admin ("open", "exit-ack").
  std::function<void(std::string_view)> on_silent;
};

enum class TerminalProgram { kEcho, kProcess };

struct TerminalConfig {
  TerminalProgram program = TerminalProgram::kEcho;
  TerminalFaults faults;
  // The echo program: written right after accepting, and its exit.
  std::string preamble_stdout;
  std::string preamble_stderr;
  int32_t exit_code = 0;
  int32_t exit_signal = 0;
  // The echo program ends at the first resize when set (interactive tests).
  bool exit_on_resize = false;
};

// What the Agent saw.
struct TerminalReport {
  terminal::OpenRequest request;
  std::vector<std::string> types;  // the Admin's message types in order
  std::string input;               // the input bytes (the first MiB)
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
  std::string error;               // empty when the exchange went through
};

// Serves the terminal protocol on an opened session's stream. `session_id`
// is the one the Agent echoes in its open response.
TerminalReport ServeTerminal(const base::Context& ctx, netio::Conn& stream, const std::string& session_id,
                             const TerminalConfig& config);

}  // namespace brantel::testagent
