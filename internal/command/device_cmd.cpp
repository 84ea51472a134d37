// device list|revoke-local: the Agents the local state knows.
#include <fmt/format.h>

#include <iostream>

#include "internal/admincore/local_trust.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/quote.h"
#include "internal/command/commands_internal.h"
#include "internal/command/local_flags_internal.h"

namespace brantel::command {
namespace {

// Lists the Agents of the local state. It parses the flags, builds a client from the local flags
// alone with the "admin" node name, reads the views through admincore::Devices, and writes either
// one JSON array or one key=value line per view. A parse failure is returned unchanged; client and
// view errors are passed on as plain failures.
base::Status deviceList(const Args& words) {
  base::FlagSet flags("device list");
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  bool json = false;
  flags.BoolVar(&json, "json", false, "emit machine-readable JSON");
  if (auto st = flags.Parse(words); !st) return st;
  auto client = local.client();
  if (!client) return base::Fail(client.error());
  auto views = admincore::Devices(*client);
  if (!views) return base::Fail(views.error());
  // The whole list is encoded as a single JSON line; escape_html is off, so characters such as <
  // and & stay literal in the output.
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : *views) list.push_back(admincore::DeviceViewJSON(v));
    return WriteText(std::cout, base::EncodeJSONLine(list, {.escape_html = false}));
  }
  // Names and identifiers came from the Agent's and the grantor's
  // artifacts: escaped, so that they can neither drive the terminal nor
  // forge lines.
  using base::EscapeControls;
  std::string out;
  // Each view yields exactly one line ending in a newline; file roots and exact TCP targets are
  // shown as counts, not contents, while status, kind, expiry and the switches are printed as they
  // are.
  for (const auto& v : *views)
    out += fmt::format(
        "agent={} instance={} status={} authorization={} authorization_id={} issuer={} expires={} profile={} "
        "diagnostic={} shell={} file_roots={} exact_tcp_targets={}\n",
        EscapeControls(v.Subject), EscapeControls(v.Instance), v.Status, v.AuthorizationKind,
        EscapeControls(v.AuthorizationID), EscapeControls(v.IssuerSubject), v.ExpiresAt, EscapeControls(v.Profile),
        v.Diagnostic, v.Shell, v.FileRoots.size(), v.ExactTargets.size());
  // With no views nothing at all is written, not even a newline, and the command still succeeds.
  if (out.empty()) return base::Ok();
  return WriteText(std::cout, out);
}

// Revokes the local trust in one paired Agent, picked by both its subject and its instance; the
// reason defaults to "operator-retired".
base::Status deviceRevokeLocal(const Args& words) {
  base::FlagSet flags("device revoke-local");
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  std::string subject, instance, reason;
  flags.StringVar(&subject, "agent-subject", "", "exact paired Agent subject");
  flags.StringVar(&instance, "agent-instance", "", "exact paired Agent instance");
  flags.StringVar(&reason, "reason", "operator-retired", "audit-safe local revocation reason");
  if (auto st = flags.Parse(words); !st) return st;
  // Checked after parsing, so a missing flag fails before any client or state is touched.
  if (subject.empty() || instance.empty()) return base::Fail("--agent-subject and --agent-instance are required");
  auto client = local.client();
  if (!client) return base::Fail(client.error());
  // The revocation's own status is returned as it is, and in that case no success text is written.
  if (auto st = admincore::RevokeDevice(*client, subject, instance, reason); !st) return st;
  // Only the local trust changes here; the message tells the operator what must still be done
  // elsewhere.
  return WriteText(std::cout, fmt::format("revoked local Agent trust subject={} instance={}; separately revoke this "
                                          "Admin on the Agent and retire its Relay credentials through a trusted "
                                          "channel\n",
                                          subject, instance));
}

}  // namespace

// The first word picks the subcommand and the remaining words go to it as its flags. An empty
// argument list gives the usage text, and an unknown word is quoted in the error.
base::Status runDevice(const Args& words) {
  if (words.empty()) return base::Fail("usage: brantel device list|revoke-local [flags]");
  const Args rest(words.begin() + 1, words.end());
  if (words[0] == "list") return deviceList(rest);
  if (words[0] == "revoke-local") return deviceRevokeLocal(rest);
  return base::Fail(fmt::format("unknown device command {}", base::Quote(words[0])));
}

}  // namespace brantel::command
