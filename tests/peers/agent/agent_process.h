// Starts the brantel-test-agent program for a test, collects its JSON report
// lines and stops it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace brantel::testagent {

// The program's path in the build tree.
std::string AgentProgram();

// Runs "brantel-test-agent <args>" to completion; fails with its standard
// output and error unless it exits 0.
base::Status RunAgent(const std::vector<std::string>& args);

class AgentProcess {
 public:
  // Starts "brantel-test-agent serve <args>"; standard error goes to the
  // test's own. `wrap` may move it elsewhere (into a network namespace, as
  // a program that execs the Agent's, so the process is the Agent itself).
  using Wrap = std::function<platform::Command(platform::Command)>;
  static base::Result<std::unique_ptr<AgentProcess>> Start(const std::vector<std::string>& args,
                                                           const Wrap& wrap = {});
  ~AgentProcess();  // Stop()

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The next report line whose "event" is `event` (lines are consumed in
  // order; others of a different event are kept), or nullopt after the
  // timeout or once the program has exited without one.
  std::optional<nlohmann::json> Next(const std::string& event,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // SIGTERM, then SIGKILL after 5 s; reaps the process.
  void Stop();

 private:
  AgentProcess() = default;
  void ReadLines();

  std::optional<platform::Process> process_;
  int out_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace brantel::testagent
