// Package-private parts of the broker's command side: the checked dial of
// the socket that its control and stream exchanges share.
// Used by the package's sources and tests only.
#pragma once

#include <memory>
#include <string>

#include "internal/admincore/broker/broker.h"
#include "internal/base/context.h"
#include "internal/netio/socket.h"

namespace brantel::admincore {

// Connects to the broker's socket after the path checks (directory, then
// the socket), bound to ctx, and checks the peer's user. Shared by the
// control and the stream road.
Result<std::shared_ptr<netio::SocketConn>> dialBroker(const base::Context& ctx, const std::string& socket_path);

}  // namespace brantel::admincore
