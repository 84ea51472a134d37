// identity init|show|export: the local Admin identity.
#include <fmt/format.h>

#include <iostream>

#include "internal/admincore/local_trust.h"
#include "internal/base/quote.h"
#include "internal/command/commands_internal.h"
#include "internal/command/local_flags_internal.h"

namespace brantel::command {
namespace {

// Renders a single line of key=value fields, then one "key ..." line per key, each ending in a
// line feed. A view with no keys yields the first line alone.
std::string identityText(const admincore::IdentityView& v) {
  std::string out = fmt::format("subject={} role={} namespace={} instance={} keyset={} epoch={} bundle_sha256={}\n",
                                v.Subject, v.Role, v.Namespace, v.Instance, v.Keyset, v.Epoch, v.BundleDigest);
  for (const admincore::KeyView& k : v.Keys)
    out += fmt::format("key family={} algorithm={} id={} bytes={}\n", k.Family, k.Algorithm, k.KeyID, k.Bytes);
  return out;
}

}  // namespace

// The first word picks the subcommand and the rest go through one flag set, so each subcommand
// accepts --subject, --namespace and --out even where it ignores them. The client is built only
// after Parse, because the local flags are bound to the parser and hold their values only then.
base::Status runAdminIdentity(const Args& words) {
  if (words.empty()) return base::Fail("identity requires init, show, or export");
  const std::string& sub = words[0];
  // The flag set is named after the subcommand, so its parse errors and usage, written to standard
  // error, name it.
  base::FlagSet flags("identity " + sub);
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  std::string subject, ns, out;
  flags.StringVar(&subject, "subject", "", "stable local subject identifier");
  flags.StringVar(&ns, "namespace", "default", "security namespace");
  flags.StringVar(&out, "out", "", "output bundle file");
  if (auto st = flags.Parse(Args(words.begin() + 1, words.end())); !st) return st;
  auto client = local.client();
  if (!client) return base::Fail(client.error());

  if (sub == "init" || sub == "show") {
    // Only init uses --subject and --namespace; show reads the stored identity.
    auto view = sub == "init" ? admincore::InitIdentity(*client, subject, ns) : admincore::Identity(*client);
    if (!view) return base::Fail(view.error());
    return WriteText(std::cout, identityText(*view));
  }
  if (sub == "export") {
    // Export refuses before calling the exporter, so nothing is written without a destination.
    if (out.empty()) return base::Fail("--out is required");
    if (auto st = admincore::ExportIdentity(*client, out); !st) return st;
    return WriteText(std::cout, fmt::format("wrote public identity bundle {}\n", out));
  }
  // An unknown subcommand is reported only after the flags parse and the client opens. A bad flag
  // or client error therefore comes first.
  return base::Fail(fmt::format("unknown identity command {}", base::Quote(sub)));
}

}  // namespace brantel::command
