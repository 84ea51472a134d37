// How operations describe themselves to the audit log.
#include <fmt/format.h>

#include "internal/admincore/opener/audit_events.h"
#include "internal/identity/identity.h"

namespace brantel::admincore {
namespace {

using base::Fail;

// Passes only strings of exactly 32 characters, each a digit or a lowercase a to f; uppercase hex
// and empty strings fail.
bool lowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::string> NewRequestID() { return identity::RandomID(16); }

audit::Event operationAuditEvent(const state::PairingRecord& record, audit::Event event) {
  // An empty kind defaults to direct pairing, and an empty AuthorizationID falls back to
  // PairingID, so records without authorization fields are audited as direct pairings.
  event.AuthorizationKind =
      record.AuthorizationKind.empty() ? std::string(kAuthorizationDirectPairing) : record.AuthorizationKind;
  event.AuthorizationID = record.AuthorizationID.empty() ? record.PairingID : record.AuthorizationID;
  event.IssuerSubject = record.IssuerSubject;
  event.IssuerInstance = record.IssuerInstance;
  // For a direct pairing the record's issuer is replaced by the event's actor, so callers must
  // fill ActorSubject and ActorInstance before calling. For example, ID "p1" with UpdatedAtUnix
  // 1700 gives "direct:p1:1700".
  if (event.AuthorizationKind == kAuthorizationDirectPairing) {
    event.IssuerSubject = event.ActorSubject;
    event.IssuerInstance = event.ActorInstance;
    event.PolicyVersion = fmt::format("direct:{}:{}", event.AuthorizationID, record.UpdatedAtUnix);
  } else {
    // A delegation's policy version carries its NotAfterUnix, where a direct pairing's carries
    // UpdatedAtUnix.
    event.PolicyVersion = fmt::format("delegation:{}:{}", event.AuthorizationID, record.NotAfterUnix);
  }
  return event;
}

audit::Event sessionAuditEvent(const SecureSession& session, std::string_view type) {
  audit::Event event;
  event.Type = type;
  event.SessionID = session.Info.SessionID;
  event.ActorSubject = session.Local.Data.Local.SubjectID;
  event.ActorInstance = session.Local.Data.Local.DeviceInstanceID;
  event.AgentSubject = session.Pairing.Peer.SubjectID;
  event.AgentInstance = session.Pairing.Peer.DeviceInstanceID;
  // The actor fields are set first because operationAuditEvent copies them into the issuer fields
  // for direct pairings.
  return operationAuditEvent(session.Pairing, std::move(event));
}

audit::Event withResult(audit::Event event, std::string_view result, std::string_view reason_code, int64_t bytes) {
  event.Result = result;
  event.ReasonCode = reason_code;
  event.Bytes = bytes;
  return event;
}

Status RecordOwnerAccess(const Opener& client, std::string_view request_id, std::string_view action,
                         std::string_view result) {
  // The arguments are checked before the node is loaded, so bad input fails without reading state
  // or opening the audit log.
  if (!lowerHex32(request_id)) return Fail("invalid Owner access request");
  if (action != "exec" && action != "tcp-forward") return Fail("invalid Owner access action");
  if (result != "started" && result != "completed" && result != "failed") return Fail("invalid Owner access result");
  // The pairing and the writer both derive from this loaded node; the first failure is returned as
  // the status.
  auto local = client.load();
  if (!local) return Fail(local.error());
  auto record = client.pairedAgent(*local);
  if (!record) return Fail(record.error());
  auto writer = client.auditWriter(*local);
  if (!writer) return Fail(writer.error());
  audit::Event event;
  event.Type = "privileged-action";
  event.RequestID = request_id;
  event.ActorSubject = local->Data.Local.SubjectID;
  event.ActorInstance = local->Data.Local.DeviceInstanceID;
  event.AgentSubject = record->Peer.SubjectID;
  event.AgentInstance = record->Peer.DeviceInstanceID;
  event.Action = "owner-ssh:" + std::string(action);
  event = operationAuditEvent(*record, event);
  // Owner access events carry no reason code and zero bytes.
  return writer->Record(withResult(event, result, "", 0));
}

}  // namespace brantel::admincore
