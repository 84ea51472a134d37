// Pairs an Admin, driven through the real brantel executable, with a test
// Agent identity made by the brantel-test-agent program: the four artifact
// files of a direct pairing, exchanged through files beside the Agent's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/run.h"
#include "tests/peers/agent/agent_process.h"

namespace brantel::e2e {

// Makes the Agent identity `subject` (namespace "default") with its files at
// `prefix` + ".bundle", ".secrets", ".request" and so on, and pairs it with
// `grants` (pair-respond switches). `admin` runs a brantel command line with
// the Admin's local flags added. Returns the Agent's instance, or "" after a
// failed step (each failure is also a test failure).
std::string PairTestAgent(const std::function<RunResult(std::vector<std::string>)>& admin, const std::string& prefix,
                          const std::string& subject, const std::vector<std::string>& grants);

// Where the test Agent program joins the relay.
struct AgentRelay {
  std::string url;
  std::string caFile;
  std::string route;
  std::string tokenFile;
};

// Starts the test Agent program with the identity at `prefix` (".bundle"
// and ".secrets", as PairTestAgent made them) for the Admin whose bundle
// file is `admin_bundle`, joining `relay`, with `switches` added; waits
// until it says it is joining. nullptr after a failure (also a test
// failure). `wrap` as for AgentProcess::Start.
std::unique_ptr<testagent::AgentProcess> StartRelayAgent(const std::string& prefix, const std::string& admin_bundle,
                                                         const AgentRelay& relay,
                                                         const std::vector<std::string>& switches,
                                                         const testagent::AgentProcess::Wrap& wrap = {});

}  // namespace brantel::e2e
