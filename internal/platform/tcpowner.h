// The owner of the socket at the other end of a local TCP connection, so a
// client can refuse to talk to a listener another user has bound to a port
// it expected its own service on. The Linux side reads the kernel's socket
// tables (/proc/net/tcp and /proc/net/tcp6); a macOS side would ask
// libproc.
#pragma once

#include <sys/types.h>

#include "internal/base/error.h"

namespace brantel::platform {

// The user owning the server side of the connected TCP socket `fd` (the
// accepted socket, which keeps its listener's owner, or failing that the
// listener on the connection's server address and port).
// Errors: the OS errors of getsockname/getpeername and of reading the
// tables; "owner of TCP peer not found" when no table holds it.
base::Result<uid_t> TCPPeerOwner(int fd);

}  // namespace brantel::platform
