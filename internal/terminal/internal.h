// Package-private parts of the terminal protocol: the check of a message
// from the Agent and the form of a request identifier.
// Used by the package's sources and tests only.
#pragma once

#include <string_view>

#include "internal/terminal/messages.h"

namespace brantel::terminal {

// Checks a message from the Agent: "unsupported shell message version",
// "invalid shell exit message", "invalid shell output message", "unknown
// shell server message". Exit code and signal are not checked.
Status validateServerMessage(const Message& msg);

// True for 32 lowercase hexadecimal characters.
bool isRequestID(std::string_view id);

}  // namespace brantel::terminal
