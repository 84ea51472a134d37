// Package-private parts of the command line's error and output records: the
// lookup of a command error in a chain and the two readings of the words
// that the rendering of an error makes.
// Used by the package's sources and tests only.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/command/command_error.h"
#include "internal/command/output.h"

namespace brantel::command {

// The first command error in the chain (causes and joins), or nullptr.
const commandError* FindCommandError(const base::Error& err);

// JSON mode: a word exactly "--json" before the first word exactly "--".
bool wantsJSON(const Args& args);

// The operation named in an error envelope.
std::string operationName(const Args& args);

}  // namespace brantel::command
