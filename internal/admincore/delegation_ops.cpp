// Delegations and the local revocation of a device.
#include "internal/admincore/local_trust.h"
#include "internal/authorization/authorization.h"
#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"

namespace brantel::admincore {
namespace {

using base::Fail;

constexpr std::chrono::seconds kMaxDelegationValidity(2592000);  // 30 days

// An empty path is refused before any read. Read or decode errors are passed on unchanged.
Result<state::SignedDelegation> readDelegation(const std::string& path) {
  if (path.empty()) return Fail("delegation artifact path is required");
  auto bytes = node::ReadArtifact(path);
  if (!bytes) return Fail(bytes.error());
  state::SignedDelegation grant;
  if (auto st = authorization::Decode(*bytes, grant); !st) return Fail(st.error());
  return grant;
}

// The artifact is encoded with authorization's encoder and written as a public file. Nothing is
// written if encoding fails.
template <class T>
Status writeArtifact(const std::string& path, const T& artifact) {
  auto bytes = authorization::Encode(artifact);
  if (!bytes) return Fail(bytes.error());
  return node::WritePublicFile(path, *bytes);
}

// The view is built from the signed grant itself: the grant ID, the delegate's and the Agent's
// subject and instance, and the expiry as RFC 3339 seconds.
DelegationView delegationResult(const state::SignedDelegation& signed_grant) {
  const state::DelegationGrant& g = signed_grant.Grant;
  return DelegationView{g.GrantID,
                        g.Delegate.SubjectID,
                        g.Delegate.DeviceInstanceID,
                        g.Agent.SubjectID,
                        g.Agent.DeviceInstanceID,
                        base::FormatRFC3339Seconds(g.NotAfterUnix)};
}

// 1 to 128 bytes of UTF-8 without CR or LF: what the audit log accepts as
// one metadata field.
bool auditSafe(std::string_view text) {
  // The empty check comes first, and CR or LF are refused, so a reason cannot add lines to the
  // log. UTF-8 validity is checked last.
  return !text.empty() && text.size() <= 128 && text.find_first_of("\r\n") == std::string_view::npos &&
         base::ValidUTF8(text);
}

}  // namespace

Result<DelegationView> GrantDelegation(const Client& client, const std::string& delegate_bundle_path,
                                       const std::string& out_path, std::chrono::nanoseconds validity,
                                       bool diagnostic, bool shell, const std::vector<std::string>& file_roots,
                                       const std::vector<std::string>& tcp_targets,
                                       const std::vector<std::string>& privileged_actions) {
  // Validity must lie in (0, 30 days]; zero, negative or longer values fail before any state is
  // loaded.
  if (delegate_bundle_path.empty() || out_path.empty() || validity <= std::chrono::nanoseconds(0) ||
      validity > kMaxDelegationValidity)
    return Fail("delegate bundle, output path, and a validity of at most 30 days are required");
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  const admincore::Config cfg = client.Config();
  // The parent is the paired Agent chosen by the client's AgentSubject and AgentInstance, so the
  // grant is signed for that pairing only.
  auto parent = local->PairedPeerIdentity(identity::kRoleAgent, cfg.AgentSubject, cfg.AgentInstance);
  if (!parent) return Fail(parent.error());
  auto bytes = node::ReadArtifact(delegate_bundle_path);
  if (!bytes) return Fail(bytes.error());
  // One wall-clock reading serves as both the bundle-decoding time and the start and signing time
  // of the grant, so the grant ends exactly `validity` after it.
  const identity::WallTime now = client.Clocks().wall->Now();
  auto delegate = identity::DecodeBundle(*bytes, now);
  if (!delegate) return Fail(delegate.error());
  // The bundle must be an Admin identity, because a delegation may only name another Admin as its
  // delegate.
  if (delegate->Role != identity::kRoleAdmin) return Fail("delegate bundle is not an Admin identity");
  state::Permission requested;
  requested.Diagnostic = diagnostic;
  requested.Shell = shell;
  requested.FileRoots = file_roots;
  requested.TCPTargets = tcp_targets;
  requested.PrivilegedActions = privileged_actions;
  auto grant = authorization::SignDelegation(now, now + validity, now, local->Data.Local, local->Secrets, *parent,
                                             *delegate, requested);
  if (!grant) return Fail(grant.error());
  // The grant is returned only after the artifact file has been written. A write failure returns
  // its error and no view.
  if (auto st = writeArtifact(out_path, *grant); !st) return Fail(st.error());
  return delegationResult(*grant);
}

Result<DelegationView> InstallDelegation(const Client& client, const std::string& grant_path) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  auto grant = readDelegation(grant_path);
  if (!grant) return Fail(grant.error());
  // The grant is checked against the local state at the current time, and the resulting pairing
  // record is stored. The view comes from the grant that was read.
  auto record = authorization::InstallForDelegate(client.Clocks().wall->Now(), local->Data, *grant);
  if (!record) return Fail(record.error());
  if (auto st = local->PutPairing(*record); !st) return Fail(st.error());
  return delegationResult(*grant);
}

Result<DelegationView> CreateDelegationRevocation(const Client& client, const std::string& grant_path,
                                                  std::string_view reason, const std::string& out_path) {
  // The output path is required before any state or grant file is read.
  if (out_path.empty()) return Fail("revocation output path is required");
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  auto grant = readDelegation(grant_path);
  if (!grant) return Fail(grant.error());
  // The revocation is signed by the local identity and covers the grant that was read; the reason
  // is passed through as given.
  auto revocation = authorization::SignRevocation(reason, client.Clocks().wall->Now(), local->Data.Local,
                                                  local->Secrets, *grant);
  if (!revocation) return Fail(revocation.error());
  if (auto st = writeArtifact(out_path, *revocation); !st) return Fail(st.error());
  return delegationResult(*grant);
}

Status RevokeDevice(const Client& client, std::string_view subject, std::string_view instance,
                    std::string_view reason) {
  // The reason is checked before any state is loaded, because it is written into both the started
  // and completed audit events.
  if (!auditSafe(reason)) return Fail("a bounded audit-safe revocation reason is required");
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  // The Agent must already be paired. An unknown subject or instance fails before the audit log is
  // touched.
  auto record = local->PairedPeerIdentity(identity::kRoleAgent, subject, instance);
  if (!record) return Fail(record.error());
  auto writer = auditWriter(client, *local);
  if (!writer) return Fail(writer.error());

  audit::Event base_event;
  base_event.Type = "device-lifecycle";
  base_event.ActorSubject = local->Data.Local.SubjectID;
  base_event.ActorInstance = local->Data.Local.DeviceInstanceID;
  base_event.AgentSubject = record->Peer.SubjectID;
  base_event.AgentInstance = record->Peer.DeviceInstanceID;
  // The shared fields are set once; each stage then copies them through withResult with its own
  // result.
  base_event = operationAuditEvent(*record, base_event);

  // "started" is recorded before the state changes. If that record fails, nothing is revoked.
  if (auto st = writer->Record(withResult(base_event, "started", reason, 0)); !st) return st;
  // The revocation time comes from the client's wall clock, not from the time of the audit events.
  auto revoked = local->RevokePairing(identity::kRoleAgent, subject, instance, client.Clocks().wall->Now());
  if (!revoked) {
    // A failed revocation is recorded with a fixed code rather than the reason. If that record
    // also fails, both errors are joined.
    auto recorded = writer->Record(withResult(base_event, "failed", "state-update-failed", 0));
    if (!recorded) return Fail(base::Join({revoked.error(), recorded.error()}));
    return revoked;
  }
  // The result of the revocation is the result of recording "completed"; the state change itself
  // has already happened.
  return writer->Record(withResult(base_event, "completed", reason, 0));
}

}  // namespace brantel::admincore
