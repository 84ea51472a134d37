// pairing request|confirm|complete: the Admin's three pairing steps.
#include <fmt/format.h>

#include <iostream>

#include "internal/admincore/local_trust.h"
#include "internal/base/quote.h"
#include "internal/command/commands_internal.h"
#include "internal/command/local_flags_internal.h"

namespace brantel::command {

// The first word picks the step. The remaining words are parsed by a FlagSet named "pairing
// <step>", together with the shared local flags registered for "admin". Every step requires all of
// its artifact paths. The local client is opened only after parsing and the required-flag check
// pass, so a usage error never reaches the client. Each step's failure is returned as is.
base::Status runAdminPairing(const Args& words) {
  if (words.empty()) return base::Fail("pairing requires request, confirm, or complete");
  const std::string& sub = words[0];
  if (sub != "request" && sub != "confirm" && sub != "complete")
    return base::Fail(fmt::format("unknown pairing command {}", base::Quote(sub)));
  base::FlagSet flags("pairing " + sub);
  // Flag parse errors and usage text go to stderr, keeping stdout for the result line.
  flags.SetOutput(&std::cerr);
  localFlags local;
  addLocalFlags(flags, "admin", &local);
  // The step word is excluded here, so the parser sees only flags.
  const Args rest(words.begin() + 1, words.end());

  if (sub == "request") {
    std::string bundle, out;
    flags.StringVar(&bundle, "agent-bundle", "", "trusted Agent public bundle");
    flags.StringVar(&out, "out", "", "request artifact");
    if (auto st = flags.Parse(rest); !st) return st;
    if (bundle.empty() || out.empty()) return base::Fail("--agent-bundle and --out are required");
    auto client = local.client();
    if (!client) return base::Fail(client.error());
    return admincore::PairingRequest(*client, bundle, out);
  }
  if (sub == "confirm") {
    std::string request, response, out;
    flags.StringVar(&request, "request", "", "request artifact");
    flags.StringVar(&response, "response", "", "response artifact");
    flags.StringVar(&out, "out", "", "confirmation artifact");
    if (auto st = flags.Parse(rest); !st) return st;
    if (request.empty() || response.empty() || out.empty())
      return base::Fail("--request, --response and --out are required");
    auto client = local.client();
    if (!client) return base::Fail(client.error());
    return admincore::PairingConfirm(*client, request, response, out);
  }
  // Only "complete" reaches this point, because the step word was checked against the three names
  // above.
  std::string request, response, confirmation, receipt;
  flags.StringVar(&request, "request", "", "request");
  flags.StringVar(&response, "response", "", "response");
  flags.StringVar(&confirmation, "confirmation", "", "confirmation");
  flags.StringVar(&receipt, "receipt", "", "receipt");
  if (auto st = flags.Parse(rest); !st) return st;
  if (request.empty() || response.empty() || confirmation.empty() || receipt.empty())
    return base::Fail("all pairing artifacts are required");
  auto client = local.client();
  if (!client) return base::Fail(client.error());
  auto view = admincore::PairingComplete(*client, request, response, confirmation, receipt);
  // Unlike request and confirm, complete returns a view of the paired Agent, and a failure is
  // wrapped as the error.
  if (!view) return base::Fail(view.error());
  // Subject, instance and profile come from the pairing artifacts, so their control characters are
  // escaped before they reach the terminal.
  return WriteText(std::cout,
                   fmt::format("paired agent={} instance={} profile={}\n", base::EscapeControls(view->Subject),
                               base::EscapeControls(view->Instance), base::EscapeControls(view->Profile)));
}

}  // namespace brantel::command
