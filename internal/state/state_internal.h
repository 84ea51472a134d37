// Pieces of the state package that its tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/workers.h"
#include "internal/state/state.h"

namespace brantel::state::internal {

// The checks of a stored state, in their fixed order, giving the first
// failure. Pairings and delegations are visited in key order; with
// `workers`, a large state's pairings are all checked on them at once and
// the first failure in key order is given.
base::Status validate(const Data& data, base::WorkerPool* workers = nullptr);
base::Status validatePairing(std::string_view key, const identity::Bundle& local, const PairingRecord& record);
base::Status validateDelegationRecord(std::string_view key, const DelegationRecord& record);

// The JSON writing form (no validation).
base::Result<std::string> encode(const Data& data);

// The state read from text: one JSON value, strict members, nothing but
// white space after it. Errors: "decode state: %w", "state contains
// trailing data". No validation.
base::Result<Data> decode(std::string_view text);

// True when target is "IPv4:port" or "[IPv6]:port" in exactly its canonical
// text form (RFC 5952 for IPv6), port 1 to 65535 without leading zeros.
bool canonicalTCPTarget(std::string_view target);

}  // namespace brantel::state::internal
