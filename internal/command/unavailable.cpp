// Commands whose implementation is not part of this build yet. Each fails
// with a plain error (exit 1): never a pretended success. A command that
// gains its own file removes its line here.
#include <fmt/format.h>

#include "internal/command/commands.h"

namespace brantel::command {

base::Error notAvailable(std::string_view word) {
  return base::Error(fmt::format("{} is not available in this build", word));
}

#define BRANTEL_UNAVAILABLE(fn, word) \
  base::Status fn(const Args&) { return base::Fail(notAvailable(word)); }

BRANTEL_UNAVAILABLE(runSSH, "ssh")
BRANTEL_UNAVAILABLE(runSSHProxy, "ssh-proxy")

#undef BRANTEL_UNAVAILABLE

}  // namespace brantel::command
