// The Owner SSH forward needs the process runner of the platform layer,
// which this build does not have yet: it fails plainly, never as a success.
#include "internal/ownerssh/forward.h"

namespace brantel::ownerssh {

std::pair<std::optional<Error>, std::string> endOfForward(const forwardEnd& end) {
  std::optional<Error> err;
  if (end.innerError)
    err = base::Wrap("owner-forward-failed: inner Agent tunnel", *end.innerError);
  else if (!end.contextEnded && end.exitError)
    err = base::Wrap("owner-forward-failed: " + end.stderrText, *end.exitError);
  return {err, err || !end.ready ? "failed" : "completed"};
}

Result<std::shared_ptr<admincore::ManagedTunnel>> startForward(const base::Context&, const admincore::Client&,
                                                               std::string_view, std::string_view,
                                                               std::chrono::nanoseconds, const ForwardOptions&) {
  return base::Fail("owner-forward-unavailable: the Owner SSH forward is not available in this build");
}

}  // namespace brantel::ownerssh
