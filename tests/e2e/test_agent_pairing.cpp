/*
 * Runs a direct pairing between an Admin and the test Agent program, then starts that Agent
 * against a relay. PairTestAgent chains Agent generate, Admin request, Agent respond, Admin
 * confirm, Agent receipt and Admin complete. Each step reads the files the earlier steps wrote
 * under the shared prefix, and the chain stops at the first step that fails. StartRelayAgent needs
 * the .bundle and .secrets that pairing left at its prefix, and returns a process only after that
 * process reports joining.
 */
#include "tests/e2e/test_agent_pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/peers/agent/agent_process.h"

namespace brantel::e2e {

std::string PairTestAgent(const std::function<RunResult(std::vector<std::string>)>& admin, const std::string& prefix,
                          const std::string& subject, const std::vector<std::string>& grants) {
  using Words = std::vector<std::string>;
  const std::string& p = prefix;
  // Both helpers record a non-fatal test failure and return whether to go on. The || chain below
  // therefore short-circuits at the first failure, and no later step runs against files that were
  // never written.
  auto agent = [](const Words& words) {
    auto st = testagent::RunAgent(words);
    EXPECT_TRUE(st) << st.error().Text();
    return bool(st);
  };
  auto step = [](const RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
  };
  Words respond = {"pair-respond", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request",
                   p + ".request", "--out", p + ".response"};
  // Grant switches are appended after the fixed arguments, so pair-respond reads them as extra
  // permission flags.
  respond.insert(respond.end(), grants.begin(), grants.end());
  if (!agent({"generate", "--subject", subject, "--namespace", "default", "--bundle", p + ".bundle", "--secrets",
              p + ".secrets"}) ||
      !step(admin({"pairing", "request", "--agent-bundle", p + ".bundle", "--out", p + ".request"})) ||
      !agent(respond) ||
      !step(admin({"pairing", "confirm", "--request", p + ".request", "--response", p + ".response", "--out",
                   p + ".confirmation"})) ||
      !agent({"pair-receipt", "--bundle", p + ".bundle", "--secrets", p + ".secrets", "--request", p + ".request",
              "--response", p + ".response", "--confirmation", p + ".confirmation", "--out", p + ".receipt"}))
    return "";
  RunResult done = admin({"pairing", "complete", "--request", p + ".request", "--response", p + ".response",
                          "--confirmation", p + ".confirmation", "--receipt", p + ".receipt"});
  if (!step(done)) return "";
  std::smatch m;
  // The instance is the run of non-space characters after "instance=" in complete's output. For
  // example, "paired agent=a instance=xyz profile=p" yields "xyz". Output with no such match
  // returns "", just as a failed step does.
  if (!std::regex_search(done.out, m, std::regex("instance=(\\S+)"))) return "";
  return m[1].str();
}

std::unique_ptr<testagent::AgentProcess> StartRelayAgent(const std::string& prefix, const std::string& admin_bundle,
                                                         const AgentRelay& relay,
                                                         const std::vector<std::string>& switches,
                                                         const testagent::AgentProcess::Wrap& wrap) {
  std::vector<std::string> args = {"--bundle",    prefix + ".bundle", "--secrets",    prefix + ".secrets",
                                   "--admin-bundle", admin_bundle,    "--relay",      relay.url,
                                   "--route",     relay.route,        "--token-file", relay.tokenFile,
                                   "--relay-ca",  relay.caFile};
  args.insert(args.end(), switches.begin(), switches.end());
  auto agent = testagent::AgentProcess::Start(args, wrap);
  EXPECT_TRUE(agent) << agent.error().Text();
  if (!agent) return nullptr;
  // A Next("joining") with no value counts as failure. The process is then dropped and nullptr
  // returned, so a caller never holds an Agent that did not report joining.
  const bool joining = (*agent)->Next("joining").has_value();
  EXPECT_TRUE(joining) << "the test Agent did not join the relay";
  if (!joining) return nullptr;
  return std::move(*agent);
}

}  // namespace brantel::e2e
