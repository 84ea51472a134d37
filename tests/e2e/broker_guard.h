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
