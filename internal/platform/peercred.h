// Credentials of the process at the other end of a local (Unix-domain)
// stream socket, as the kernel recorded them when the connection was made.
// The Linux side reads SO_PEERCRED; a macOS side would read LOCAL_PEERCRED.
#pragma once

#include <sys/types.h>

#include "internal/base/error.h"

namespace brantel::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer of the connected Unix-domain socket `fd`.
// Error: the OS error of getsockopt, as "read peer credentials: <reason>".
base::Result<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace brantel::platform
