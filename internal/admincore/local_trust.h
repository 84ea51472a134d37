// The admin client's operations on local trust, which use no network: the
// local identity, the device list, the three pairing steps, delegations,
// the local revocation of a device.
//
// Each operation loads the local node afresh from the client's settings
// (state path, key directory, key store mode) and keeps nothing between
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/admincore/client.h"
#include "internal/admincore/opener/audit_events.h"
#include "internal/audit/audit.h"
#include "internal/base/error.h"
#include "internal/node/node.h"
#include "internal/state/state.h"

namespace brantel::admincore {

// One public key of the local bundle.
struct KeyView {
  std::string Family;
  std::string Algorithm;
  std::string KeyID;
  int64_t Bytes = 0;
};

struct IdentityView {
  std::string Subject;
  std::string Role;
  std::string Namespace;
  std::string Instance;
  std::string Keyset;
  uint64_t Epoch = 0;
  std::string BundleDigest;  // 64 lowercase hexadecimal characters
  std::vector<KeyView> Keys;
};

// One Agent as the command line shows it. The diagnosis fields are filled
// by the device list with verification; the local operations leave them
// empty.
struct DeviceView {
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  double EndpointRTTMillis = 0;
  std::string ParentSessionID;
  std::string Subject;
  std::string Instance;
  std::string Status;
  std::string Profile;
  std::string PairingID;
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  std::vector<std::string> ExactTargets;
  std::vector<std::string> PrivilegedActions;
  std::string UpdatedAt;
  bool Online = false;
  bool Verified = false;
  std::string SessionID;
  std::string Curve;
  std::string LastError;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::string ExpiresAt;
  std::string CheckedAt;
};

// The JSON object of a view: keys in field order, empty optional texts and
// a zero round-trip time left out, empty lists written as null.
nlohmann::ordered_json DeviceViewJSON(const DeviceView& view);

// The summary of a grant.
struct DelegationView {
  std::string GrantID;
  std::string DelegateSubject;
  std::string DelegateInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
};

// The local node named by the client's settings. Errors of the key store
// mode and of node::Load as they are.
Result<node::Local> loadLocal(const Client& client);
// The audit log beside the state file, signed with the key "audit-" plus
// the local keyset identifier.
Result<audit::Writer> auditWriter(const Client& client, const node::Local& local);

// Creates the local Admin identity ("identity subject is required"; the
// node's Init errors as they are, among them "state already exists;
// refusing to replace identity"). An empty namespace is "default".
Result<IdentityView> InitIdentity(const Client& client, std::string_view subject, std::string_view ns);
Result<IdentityView> Identity(const Client& client);
// Writes the local public bundle as canonical CBOR to `path`.
Status ExportIdentity(const Client& client, const std::string& path);
// Every Agent pairing, whatever its status, sorted by subject.
Result<std::vector<DeviceView>> Devices(const Client& client);

// Reads the Agent's bundle file and writes a signed request.
Status PairingRequest(const Client& client, const std::string& agent_bundle_path, const std::string& out_path);
// Checks the response, stores the "pending" record, writes the confirmation.
Status PairingConfirm(const Client& client, const std::string& request_path, const std::string& response_path,
                      const std::string& out_path);
// Checks the whole chain, stores the "paired" record. Errors: "all pairing
// artifact paths are required"; "pairing request was not made by this Admin
// identity"; the artifact, check and store errors as they are.
Result<DeviceView> PairingComplete(const Client& client, const std::string& request_path,
                                   const std::string& response_path, const std::string& confirmation_path,
                                   const std::string& receipt_path);

// Signs a delegation of the pairing with the Agent named by the client's
// settings to the Admin whose bundle file is given, and writes it.
Result<DelegationView> GrantDelegation(const Client& client, const std::string& delegate_bundle_path,
                                       const std::string& out_path, std::chrono::nanoseconds validity,
                                       bool diagnostic, bool shell, const std::vector<std::string>& file_roots,
                                       const std::vector<std::string>& tcp_targets,
                                       const std::vector<std::string>& privileged_actions);
// Checks a grant made out to the local Admin and stores the delegated
// pairing.
Result<DelegationView> InstallDelegation(const Client& client, const std::string& grant_path);
// Signs and writes the revocation of a grant issued by the local Admin.
Result<DelegationView> CreateDelegationRevocation(const Client& client, const std::string& grant_path,
                                                  std::string_view reason, const std::string& out_path);
// Marks the paired Agent "revoked", recording "started" before and
// "completed" (or "failed") after. The final record's failure is joined to
// the revocation's own result.
Status RevokeDevice(const Client& client, std::string_view subject, std::string_view instance,
                    std::string_view reason);

}  // namespace brantel::admincore
