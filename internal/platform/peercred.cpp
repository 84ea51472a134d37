/*
 * Reads the kernel's SO_PEERCRED record of a socket's peer with getsockopt and copies the pid, uid
 * and gid out.
 */
#include "internal/platform/peercred.h"

#include <sys/socket.h>

#include <cerrno>

namespace brantel::platform {

base::Result<PeerCredentials> PeerCredentialsOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Fail(base::ErrnoError(errno, "read peer credentials"));
  // A short answer would leave fields unset, so it is reported as EINVAL.
  if (len != sizeof(cred)) return base::Fail(base::ErrnoError(EINVAL, "read peer credentials"));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace brantel::platform
