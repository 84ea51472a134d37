// Starts the Node test companion application (companion.js), waits until
// it listens, and stops it again. It serves the AI endpoint on
// "access.sock" in the endpoint directory or on 127.0.0.1, and writes the
// endpoint file "endpoint.json" there unless told not to.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace brantel::testpeers {

struct CompanionOptions {
  // The directory of the endpoint file (made 0700 when missing).
  std::string endpointDir;
  // Listen on 127.0.0.1 instead of the Unix socket.
  bool tcp = false;
  // Leave the endpoint file to the test.
  bool writeEndpoint = true;
  // Run as this user (through setpriv; needs root), -1: as the test.
  int uid = -1;
};

class CompanionProcess {
 public:
  static base::Result<std::unique_ptr<CompanionProcess>> Start(const CompanionOptions& options);
  ~CompanionProcess();  // Stop() and remove the working directory

  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // The TCP port (0 on the Unix socket).
  int Port() const { return port_; }
  // How the next requests are answered: the JSON object the script reads
  // before each answer ({"mode":"refuse","code":...}); "" answers normally.
  void SetMode(const std::string& json) const;
  // One JSON line per request received, in order: {method, url, version,
  // host, content_type, body}, and "refused" with the reason for a request
  // that the companion answered with a 4xx or 5xx status of its own.
  std::vector<std::string> Calls() const;
  // Forgets the calls seen so far.
  void ClearCalls() const;

  // Ends the companion (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void Stop();

 private:
  CompanionProcess() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brantel::testpeers
