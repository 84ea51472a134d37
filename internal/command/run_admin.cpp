/*
 * Dispatches one invocation. No arguments is a usage error. "ai" runs at once, without the gate.
 * Every other first word, except the exempt forms, must first pass aiGate, and only then is it
 * looked up in kCommands. Because the gate runs before the lookup, an enforcing or unreadable
 * policy refuses even unknown words, which are otherwise reported quoted as unknown_command.
 */
#include "internal/command/run_admin.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/base/quote.h"
#include "internal/base/stagetrace.h"

namespace brantel::command {
namespace {

constexpr std::string_view kUsage =
    "usage: brantel version|devices|inspect|exec|action|identity|device|pairing|authorization|"
    "diagnose|soak|shell|file|tunnel|ssh|ssh-config";

// Fails the same way whatever arguments follow, with identity category and a no-permission exit.
base::Status sshNameRemoved(const Args&) {
  return base::Fail(cliError(kCategoryIdentity, "ssh_name_removed", kExitNoPermission,
                             base::Error("SSH name was removed; copy the current device SSH command from Brantel")));
}

base::Status version(const Args& words) { return runVersion("brantel", words); }

struct Command {
  std::string_view word;
  Handler run;
};

// "ai" is not here: it runs before the gate (see RunAdmin).
constexpr std::array<Command, 19> kCommands = {{
    {"version", version},
    {"devices", runDevices},
    {"inspect", runInspect},
    {"exec", runExec},
    {"action", runAction},
    {"identity", runAdminIdentity},
    {"device", runDevice},
    {"pairing", runAdminPairing},
    {"authorization", runAdminAuthorization},
    {"diagnose", runDiagnose},
    {"soak", runSoak},
    {"shell", runShell},
    {"file", runFile},
    {"tunnel", runTunnel},
    {"core", runCore},
    {"ssh", runSSH},
    {"ssh-config", runSSHConfig},
    {"ssh-proxy", runSSHProxy},
    {"ssh-name-removed", sshNameRemoved},
}};

// version with anything after it, and exactly "core status" or "core stop",
// must keep working while enforcement is on or the policy is unreadable.
bool exemptFromGate(const Args& args) {
  // args is non-empty here, since RunAdmin rejects empty arguments first. Any words may follow
  // "version", but "core status" and "core stop" are exempt only with exactly two words, so "core
  // status --json" is gated.
  if (args[0] == "version") return true;
  return args.size() == 2 && args[0] == "core" && (args[1] == "status" || args[1] == "stop");
}

}  // namespace

base::Status RunAdmin(const Args& args) {
  if (args.empty())
    return base::Fail(cliError(kCategoryUsage, "missing_command", kExitUsage, base::Error(std::string(kUsage))));
  const Args words(args.begin() + 1, args.end());
  // Handled before the gate, so any --config words given to ai are never read by it.
  if (args[0] == "ai") return runExternalAI(words);
  if (!exemptFromGate(args)) {
    // The span is scoped to this block, so it covers only the gate check and not the command.
    base::StageSpan gate("ai-gate");
    if (auto st = aiGate(args); !st) return st;
  }
  // The match is exact and case-sensitive: "Version" and "AI" fall through to unknown_command.
  for (const Command& c : kCommands)
    if (args[0] == c.word) return c.run(words);
  return base::Fail(cliError(kCategoryUsage, "unknown_command", kExitUsage,
                             base::Error(fmt::format("unknown command {}", base::Quote(args[0])))));
}

}  // namespace brantel::command
