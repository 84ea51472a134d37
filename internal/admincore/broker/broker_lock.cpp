// The broker lock: who may own the broker's socket file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/admincore/broker/broker.h"
#include "internal/base/atomicfile.h"
#include "internal/platform/filelock.h"

namespace brantel::admincore {

std::string brokerLockPath(const std::string& socket_path) {
  return base::DirOf(socket_path) + "/" + std::string(kBrokerLockName);
}

Result<OrphanedSocket> removeOrphanedBrokerSocket(const std::string& socket_path) {
  auto lock = platform::FileLock::Open(brokerLockPath(socket_path));
  if (!lock) return base::Fail(lock.error());
  auto held = lock->TryLock();
  if (!held) return base::Fail(held.error());
  if (!*held) return OrphanedSocket::kOwned;
  // With the lock held here no broker runs, and none can put its socket in
  // place before this process lets go: whatever is at the path now is no
  // live broker's. Only a socket of this user goes; anything else there is
  // not ours to remove.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OrphanedSocket::kRemoved;
    return base::Fail(base::ErrnoError(errno, "lstat " + socket_path));
  }
  if (!privateBrokerPath(socket_path, true)) return OrphanedSocket::kNotASocket;
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError(errno, "remove " + socket_path));
  return OrphanedSocket::kRemoved;
}

}  // namespace brantel::admincore
