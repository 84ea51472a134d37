// Runs one of the Node oracle scripts beside this file on a JSON job and
// returns the JSON findings it prints. Shared by the oracle tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/testing_tempdir.h"
#include "tests/e2e/run.h"

namespace brantel::oracle {

inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/usr/local/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// `script` is a file name in tests/oracle. A missing node, a failing script
// or output that is not JSON fails the calling test.
inline nlohmann::json RunOracle(const base::TestTempDir& dir, const std::string& script, const nlohmann::json& job) {
  const std::string node = FindNode();
  if (node.empty()) {
    ADD_FAILURE() << "node not found on PATH";
    return nlohmann::json::object();
  }
  const std::string job_path = dir.Join("job.json");
  std::ofstream(job_path) << job.dump();
  e2e::RunOptions options;
  options.env = e2e::BaseEnvironment();
  auto r = e2e::RunProgram(node,
                           {std::string(BRANTEL_SOURCE_DIR) + "/tests/oracle/" + script,
                            std::string(BRANTEL_NODE_MODULES), job_path},
                           options);
  EXPECT_EQ(r.exitCode, 0) << r.spawnError << r.err;
  auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << r.out << r.err;
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

}  // namespace brantel::oracle
