// The shared ground of the end-to-end suites that drive a paired device:
// one Admin ("alice") in a private home with the file key store, the Node
// test relay, the token file, desktop configurations naming connections on
// that relay, and the test Agent program joined to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {

class PairedHomeTest : public ::testing::Test {
 protected:
  using Words = std::vector<std::string>;

  // Starts the relay, makes alice's identity, exports her bundle to
  // "admin.bundle" and writes the relay's token to "token". Suites call it
  // first in their SetUp (a failure is a fatal test failure).
  void SetUpAdmin();
  // Stops the Core brokers of the home, the Agent and the relay.
  void TearDown() override;

  std::string path(const std::string& name) const { return home_.Path() + "/" + name; }
  RunResult run(const Words& args, std::optional<std::string> input = std::nullopt) {
    return RunBrantel(args, home_.Env(), std::move(input));
  }
  // brantel with the local state and file key store of `who` after the
  // sub-command word.
  RunResult admin(Words words, const std::string& who = "admin");
  // Makes the Agent identity `name` and pairs alice with it (pair-respond
  // switches `grants`); returns its instance, or "" after a failure.
  std::string pair(const std::string& name, const Words& grants);
  void writeToken(const std::string& token) const { home_.WriteFile("token", token + "\n"); }
  // Makes the Admin identity `who` (its files under `who`, its bundle at
  // `who` + ".bundle"), has alice grant it `permissions` (authorization
  // grant switches) on her pairing with agent-1 (`instance`) and installs
  // the grant for it; returns the grant file, or "" after a failure (also
  // a test failure).
  std::string delegate(const std::string& who, const std::string& instance, const Words& permissions);

  // A connection of the desktop configuration on the test relay; `extra`
  // is appended inside the object (", \"key\": value").
  std::string connection(const std::string& subject, const std::string& instance,
                         const std::string& route = "route-1", const std::string& extra = "") const;
  // The desktop configuration of the Admin whose files are under `who`,
  // with `connections`; `extra` is prepended inside the object
  // ("\"key\": value, ").
  std::string desktopConfig(const std::vector<std::string>& connections, const std::string& who = "admin",
                            const std::string& extra = "") const;
  void writeDesktopConfig(const std::string& config) const {
    home_.WriteFile(".config/brantel/desktop/config.json", config);
  }

  // Where the test Agent program joins the relay.
  AgentRelay agentRelay(const std::string& route = "route-1") const {
    return {relay_->URL(), relay_->CAFile(), route, path("token")};
  }
  // (Re)starts the test Agent program for `name` (paired by pair()) on
  // `route` with `switches`; waits until it joins.
  testagent::AgentProcess& startAgent(const Words& switches = {}, const std::string& name = "agent-1",
                                      const std::string& route = "route-1");

  // The entries of the audit log of the Admin whose files are under `who`.
  std::vector<nlohmann::json> auditEntries(const std::string& who = "admin") const;

  TempHome home_;
  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::unique_ptr<testagent::AgentProcess> agent_;
};

}  // namespace brantel::e2e
