// How operations describe themselves to the audit log: the operations on
// sessions and the local ones (a device's revocation) alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/admincore/opener/opener.h"
#include "internal/audit/audit.h"
#include "internal/state/state.h"

namespace brantel::admincore {

inline constexpr std::string_view kAuthorizationDirectPairing = "direct-pairing";

// 16 random bytes as 32 lowercase hexadecimal characters.
Result<std::string> NewRequestID();
// Fills the authorization fields of `event` from the pairing record used.
audit::Event operationAuditEvent(const state::PairingRecord& record, audit::Event event);
// The base event of an operation on an opened session: `type`, the session
// identifier, the local Admin as actor, the pairing's Agent, and the
// authorization fields (operationAuditEvent).
audit::Event sessionAuditEvent(const SecureSession& session, std::string_view type);
// A copy of `event` with its result, reason code and byte count set.
audit::Event withResult(audit::Event event, std::string_view result, std::string_view reason_code, int64_t bytes);
// Records one Owner access event ("started", "completed" or "failed" of
// "exec" or "tcp-forward") for the Agent the client's settings select.
Status RecordOwnerAccess(const Opener& client, std::string_view request_id, std::string_view action,
                         std::string_view result);

}  // namespace brantel::admincore
