// Pairs an Admin, driven through the real brantel executable, with a test
// Agent identity made by the brantel-test-agent program: the four artifact
// files of a direct pairing, exchanged through files beside the Agent's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/run.h"

namespace brantel::e2e {

// Makes the Agent identity `subject` (namespace "default") with its files at
// `prefix` + ".bundle", ".secrets", ".request" and so on, and pairs it with
// `grants` (pair-respond switches). `admin` runs a brantel command line with
// the Admin's local flags added. Returns the Agent's instance, or "" after a
// failed step (each failure is also a test failure).
std::string PairTestAgent(const std::function<RunResult(std::vector<std::string>)>& admin, const std::string& prefix,
                          const std::string& subject, const std::vector<std::string>& grants);

}  // namespace brantel::e2e
