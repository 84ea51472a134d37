// The Agent's side of pairing for the test Agent program: answering a
// request with a response, and a confirmation with a receipt.
//
//   brantel-test-agent pair-respond --bundle F --secrets F --request F --out F
//       [--allow-diagnostic=false] [--shell] [--file-root R]... [--tcp-target T]...
//       [--privileged-action A]...
//       faults: [--profile P] [--nonce-size N] [--wrong-request-digest]
//               [--foreign-namespace]
//   brantel-test-agent pair-receipt --bundle F --secrets F --request F --response F
//       --confirmation F --out F [--unchecked]
//
// pair-respond checks the request's proof and that it names this Agent,
// unless a fault switch is meant to produce a response the Admin refuses;
// pair-receipt checks that the confirmation answers the response and carries
// the requesting Admin's proof (--unchecked signs a receipt regardless).
// Both exit 0 on success and 1 with a line on standard error otherwise.
#pragma once

#include <string>
#include <vector>

namespace brantel::testagent {

int PairRespond(const std::vector<std::string>& args);
int PairReceipt(const std::vector<std::string>& args);

}  // namespace brantel::testagent
