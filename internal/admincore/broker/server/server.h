// The Core broker's serving side: the process that opens authenticated
// sessions for command processes of the same OS user through the admin
// client and its pool, and copies their bytes (see
// internal/admincore/broker/broker.h for the socket, its protocol and the
// command side).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/broker/broker.h"
#include "internal/admincore/client.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"

namespace brantel::admincore {

// One opened stream as the broker copies it: the authenticated stream, the
// carrier under it (closing it ends the session) and the session's Info.
struct BrokeredSession {
  BrokerInfo Info;
  std::shared_ptr<netio::Conn> Carrier;
  std::shared_ptr<netio::Conn> Secure;
};

// What the broker calls; the defaults are the real ones. Tests inject
// their own to reach the socket protocol without an Agent.
struct BrokerHooks {
  // Opens the session of one stream request with the checked client (whose
  // settings have Reuse on and a 30 s connect time-out), bound to `ctx`.
  std::function<Result<BrokeredSession>(const base::Context& ctx, const Client& client, std::string_view stream)> open;
  // The AI policy: true or an error refuses stream requests.
  std::function<Result<bool>()> enforcement;
  // Live pooled parent connections, for control answers. Must not wait on
  // a pool entry that is opening.
  std::function<int64_t()> pooled_parents;
  // The clocks of the requests' deadlines and of the clients made for
  // them (the serving context's steady clock measures the streams).
  base::Clocks clocks{};
};

// Serves the socket at `socket_path` (absolute, named "core.sock", in a
// private directory; else "invalid Core broker socket" or the directory
// check's error) until ctx ends, a "stop" arrives or accepting fails. It
// first takes the broker lock (brokerLockPath) without waiting and holds
// it to the end: the lock file's open and lock errors as they are; a lock
// that another process holds fails as a listen on a taken socket does
// ("listen unix PATH: bind: address already in use"). The socket file is
// created with mode 0600 and must not exist (the listen error as it is; an
// existing file is left alone). On the way out the served streams are
// closed and awaited, the pool closed, the socket file removed if it is
// still the one bound here, and only then the lock let go. No error when
// the serve context ended (stop, signal), else the accept error.
Status ServeBroker(const base::Context& ctx, const std::string& socket_path);
Status ServeBroker(const base::Context& ctx, const std::string& socket_path, BrokerHooks hooks);

}  // namespace brantel::admincore
