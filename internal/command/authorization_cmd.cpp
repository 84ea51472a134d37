// authorization grant|install|revoke: delegations between Admins.
#include <fmt/format.h>

#include <iostream>

#include "internal/admincore/local_trust.h"
#include "internal/base/quote.h"
#include "internal/command/commands_internal.h"
#include "internal/command/local_flags_internal.h"

namespace brantel::command {
namespace {

// 2592000 seconds is 30 × 86400; --valid-for may equal this value but not exceed it.
constexpr std::chrono::seconds kMaxValidity(2592000);  // 30 days

// Parses the flags, checks the required ones, normalizes file roots and TCP targets, opens a
// client bound to one exact Agent, signs the delegation into --out, and prints a one-line summary.
base::Status grant(const Args& words) {
  base::FlagSet flags("authorization grant");
  // Flag errors and usage text go to stderr, so stdout carries only the result line.
  flags.SetOutput(&std::cerr);
  localFlags local;
  // Registered before Parse, so the shared local flags fill `local` during the same parse as the
  // grant flags.
  addLocalFlags(flags, "admin", &local);
  std::string delegate, subject, instance, out;
  base::Duration valid_for{};
  bool diagnostic = true, shell = false;
  std::vector<std::string> roots, targets;
  flags.StringVar(&delegate, "delegate-bundle", "", "delegated Admin public bundle");
  flags.StringVar(&subject, "agent-subject", "", "exact paired Agent subject");
  flags.StringVar(&instance, "agent-instance", "", "exact paired Agent instance");
  // Defaults to 24 hours; Parse overwrites the zero initializer.
  flags.DurationVar(&valid_for, "valid-for", std::chrono::hours(24), "delegation lifetime, maximum 30 days");
  flags.StringVar(&out, "out", "", "signed delegation artifact");
  flags.BoolVar(&diagnostic, "allow-diagnostic", true, "allow liveness diagnostic");
  flags.BoolVar(&shell, "allow-shell", false, "allow low-privilege shell");
  // A repeated flag adds one entry per use; no use leaves the list empty.
  flags.StringListVar(&roots, "allow-file-root", "absolute file root; repeat for more roots");
  flags.StringListVar(&targets, "allow-tcp-target", "exact IP:port tunnel target; repeat for more targets");
  if (auto st = flags.Parse(words); !st) return st;
  // A zero, negative or over-30-day lifetime gives the same message as a missing flag; for
  // example, 720h (exactly 30 days) passes and 721h fails.
  if (delegate.empty() || out.empty() || subject.empty() || instance.empty() || valid_for <= base::Duration(0) ||
      valid_for > kMaxValidity)
    return base::Fail("--delegate-bundle, --out, exact Agent selection, and valid --valid-for are required");
  // Roots and targets are normalized before any client is opened, so malformed input fails without
  // touching the local identity.
  auto file_roots = normalizeFileRoots(roots);
  if (!file_roots) return base::Fail(file_roots.error());
  auto tcp_targets = normalizeTCPTargets(targets);
  if (!tcp_targets) return base::Fail(tcp_targets.error());
  // Unlike install and revoke, the client is bound to the exact Agent subject and instance given.
  auto client = local.client(subject, instance);
  if (!client) return base::Fail(client.error());
  auto view = admincore::GrantDelegation(*client, delegate, out, valid_for, diagnostic, shell, *file_roots,
                                         *tcp_targets, {});
  if (!view) return base::Fail(view.error());
  // Subjects and instances came from the bundles of others: escaped.
  using base::EscapeControls;
  // One line of key=value pairs; the escaped fields cannot break the line or inject terminal
  // controls.
  return WriteText(std::cout, fmt::format("delegation={} delegate={} instance={} agent={} expires={}\n", view->GrantID,
                                          EscapeControls(view->DelegateSubject),
                                          EscapeControls(view->DelegateInstance), EscapeControls(view->AgentSubject),
                                          view->ExpiresAt));
}

// Parses only --grant plus the local flags, then installs the signed artifact through a client
// with no Agent selection and prints what was installed.
base::Status install(const Args& words) {
  base::FlagSet flags("authorization install");
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  std::string grant_path;
  flags.StringVar(&grant_path, "grant", "", "signed delegation artifact");
  if (auto st = flags.Parse(words); !st) return st;
  if (grant_path.empty()) return base::Fail("--grant is required");
  auto client = local.client();
  if (!client) return base::Fail(client.error());
  auto view = admincore::InstallDelegation(*client, grant_path);
  if (!view) return base::Fail(view.error());
  // The grant is another Admin's artifact: its texts are escaped.
  using base::EscapeControls;
  // All three fields come from the artifact, so each is escaped.
  return WriteText(std::cout, fmt::format("installed delegation={} agent={} instance={}\n",
                                          EscapeControls(view->GrantID), EscapeControls(view->AgentSubject),
                                          EscapeControls(view->AgentInstance)));
}

// Signs a revocation of the given grant into --out; the reason defaults to "operator-revoked" and
// is echoed in the summary.
base::Status revoke(const Args& words) {
  base::FlagSet flags("authorization revoke");
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  std::string grant_path, reason, out;
  flags.StringVar(&grant_path, "grant", "", "signed delegation artifact");
  flags.StringVar(&reason, "reason", "operator-revoked", "audit-safe revocation reason");
  flags.StringVar(&out, "out", "", "signed revocation artifact");
  if (auto st = flags.Parse(words); !st) return st;
  if (grant_path.empty() || out.empty()) return base::Fail("--grant and --out are required");
  auto client = local.client();
  if (!client) return base::Fail(client.error());
  auto view = admincore::CreateDelegationRevocation(*client, grant_path, reason, out);
  if (!view) return base::Fail(view.error());
  return WriteText(std::cout, fmt::format("revoked delegation={} reason={}\n", view->GrantID, reason));
}

}  // namespace

// Dispatches on the first word; an empty list or an unknown word fails, and the unknown word is
// quoted in the message.
base::Status runAdminAuthorization(const Args& words) {
  if (words.empty()) return base::Fail("authorization requires grant, install, or revoke");
  // The subcommand word is dropped, so each flag parser sees only its own flags.
  const Args rest(words.begin() + 1, words.end());
  if (words[0] == "grant") return grant(rest);
  if (words[0] == "install") return install(rest);
  if (words[0] == "revoke") return revoke(rest);
  return base::Fail(fmt::format("unknown authorization command {}", base::Quote(words[0])));
}

}  // namespace brantel::command
