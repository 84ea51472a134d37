// Ordinary commands must not run while the companion application enforces
// AI authorization: AI-driven work has to go through its endpoint instead.
// Every doubt (an unreadable policy anywhere) refuses.
#include <string>
#include <vector>

#include "internal/aiauth/policy.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"

namespace brantel::command {
namespace {

constexpr const char* kPolicyUnavailable = "AI access policy cannot be read; repair it in Pellicor Settings";
constexpr const char* kAuthorizationRequired =
    "AI authorization is enabled; use brantel ai --grant CODE. Ordinary CLI does not inherit Owner access; "
    "manage devices in Pellicor";

// The paths named by --config/-config words after the command word and
// before the first "--". The gate does not know which commands take the
// flag, so any such word counts, even one a parser would see as positional.
std::vector<std::string> configPaths(const Args& args) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    std::string path;
    if ((word == "--config" || word == "-config") && i + 1 < args.size()) {
      // The next word is the path whatever it looks like, and is then
      // examined in its own turn.
      path = args[i + 1];
    } else if (word.starts_with("--config=")) {
      path = word.substr(9);
    } else if (word.starts_with("-config=")) {
      path = word.substr(8);
    }
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

base::Error policyUnavailable(base::Error cause) {
  return cliError(kCategoryAuthorization, "policy_unavailable", kExitNoPermission, std::move(cause));
}

}  // namespace

base::Status aiGate(const Args& args) {
  auto enforced = aiauth::EnforcementEnabled();
  // The reader's own error is not shown for the default file.
  if (!enforced) return base::Fail(policyUnavailable(base::Error(kPolicyUnavailable)));
  bool anyEnforced = *enforced;
  // Every named file is examined, even after one already enforces: an
  // unreadable one must still refuse with its own reason.
  for (const std::string& path : configPaths(args)) {
    auto at = aiauth::EnforcementAt(path);
    if (!at) return base::Fail(policyUnavailable(at.error()));
    anyEnforced = anyEnforced || *at;
  }
  if (anyEnforced)
    return base::Fail(cliError(kCategoryAuthorization, "authorization_required", kExitNoPermission,
                               base::Error(kAuthorizationRequired)));
  return base::Ok();
}

}  // namespace brantel::command
