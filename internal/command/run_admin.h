// The dispatcher: every invocation of the executable enters here.
#pragma once

#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

// Runs the command named by the first word with the words after it. The
// arguments exclude the program path. No error means exit status 0; the
// caller renders an error with RenderError and exits with ExitCode.
base::Status RunAdmin(const Args& args);

}  // namespace brantel::command
