/*
 * Closes a session through its carrier, and checks a delegated pairing's validity window against
 * the current wall-clock second.
 */
#include "internal/admincore/opener/opener.h"

#include <chrono>

namespace brantel::admincore {

Status SecureSession::Close() {
  if (!Carrier) return base::Fail(base::ErrClosed());
  return Carrier->Close();
}

Status delegationInWindow(const state::PairingRecord& pairing, base::WallClock::TimePoint now) {
  if (pairing.AuthorizationKind != state::kAuthorizationDelegation) return base::Ok();
  // Flooring to whole seconds makes the window half-open: NotBeforeUnix 100 and NotAfterUnix 200
  // admit the seconds 100 through 199.
  const int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (t < pairing.NotBeforeUnix || t >= pairing.NotAfterUnix)
    return base::Fail("delegated Agent authorization is outside its validity interval");
  return base::Ok();
}

}  // namespace brantel::admincore
