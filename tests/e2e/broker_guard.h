// Stops every Core broker that runs for a private home, so that no test
// leaves one behind, even when the test failed half-way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/e2e/run.h"

namespace brantel::e2e {

// The broker sockets that exist under the home's ".brantel-core".
std::vector<std::string> BrokerSockets(const TempHome& home);

// The process listening on `socket`, from the peer credentials of a
// connection to it; -1 when nothing answers.
pid_t ListenerOf(const std::string& socket);

// "core stop" in the home's environment; then waits for every broker socket
// of the home to go away, and kills (by the process id that the socket's
// peer credentials name) a broker that is still there after that.
void StopBrokers(const TempHome& home);

// The exclusive lock that a broker holds beside its socket for its whole
// life, taken by the test (waiting up to 15 s for a holder to let go, as a
// killed broker does once the kernel has closed its files) and held until
// the holder goes out of scope: a live owner of the socket.
class BrokerLockHolder {
 public:
  explicit BrokerLockHolder(const std::string& socket);
  ~BrokerLockHolder();
  BrokerLockHolder(const BrokerLockHolder&) = delete;
  BrokerLockHolder& operator=(const BrokerLockHolder&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Closes the guarded home's brokers when it goes out of scope.
class BrokerGuard {
 public:
  explicit BrokerGuard(const TempHome& home) : home_(home) {}
  ~BrokerGuard() { StopBrokers(home_); }
  BrokerGuard(const BrokerGuard&) = delete;
  BrokerGuard& operator=(const BrokerGuard&) = delete;

 private:
  const TempHome& home_;
};

}  // namespace brantel::e2e
