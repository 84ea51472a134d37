// The three pairing steps as the administrator runs them: artifact files in
// and out, the record stored in the local state.
#include "internal/admincore/local_trust.h"
#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/pairing/pairing.h"

namespace brantel::admincore {
namespace {

using base::Fail;

// Reads the artifact at `path` and decodes it into `out`. A read failure becomes a failed status,
// and the decode status is passed back as pairing::Decode gives it.
template <class T>
Status decodePairingArtifact(const std::string& path, T& out) {
  auto bytes = node::ReadArtifact(path);
  if (!bytes) return Fail(bytes.error());
  return pairing::Decode(*bytes, out);
}

// Encodes first and writes only on success, so an encoding error leaves no file at `path`; the
// bytes go out through node::WritePublicFile.
template <class T>
Status writeArtifact(const std::string& path, const T& artifact) {
  auto bytes = pairing::Encode(artifact);
  if (!bytes) return Fail(bytes.error());
  return node::WritePublicFile(path, *bytes);
}

}  // namespace

// Loads the local state before touching the bundle, so a node without usable state fails before
// any file is read. The request is built from the local identity and secrets, and is only written
// to `out_path`; nothing is stored locally.
Status PairingRequest(const Client& client, const std::string& agent_bundle_path, const std::string& out_path) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  auto bytes = node::ReadArtifact(agent_bundle_path);
  if (!bytes) return Fail(bytes.error());
  // One wall-clock reading serves both the bundle's decoding and the new request, so both are
  // judged at the same instant.
  const identity::WallTime now = client.Clocks().wall->Now();
  auto agent = identity::DecodeBundle(*bytes, now);
  if (!agent) return Fail(agent.error());
  auto request = pairing::NewRequest(now, local->Data.Local, local->Secrets, *agent);
  if (!request) return Fail(request.error());
  return writeArtifact(out_path, *request);
}

// Decodes the request and the response, then has pairing::Confirm check them at the current wall
// time with the local secrets. The resulting record is stored and the confirmation artifact is
// written.
Status PairingConfirm(const Client& client, const std::string& request_path, const std::string& response_path,
                      const std::string& out_path) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  pairing::Request request;
  if (auto st = decodePairingArtifact(request_path, request); !st) return st;
  pairing::Response response;
  if (auto st = decodePairingArtifact(response_path, response); !st) return st;
  auto confirmed = pairing::Confirm(client.Clocks().wall->Now(), request, response, local->Secrets);
  if (!confirmed) return Fail(confirmed.error());
  // Stored before the file is written: a failed write leaves the pending
  // record, which a new confirmation of the same request replaces.
  if (auto st = local->PutPairing(confirmed->record); !st) return st;
  return writeArtifact(out_path, confirmed->confirmation);
}

// Every path is checked before the local state or any file is read. The four artifacts are decoded
// in order and the first failure ends the call. Statuses are turned into a failed Result with
// Fail(st.error()) because this function returns a DeviceView.
Result<DeviceView> PairingComplete(const Client& client, const std::string& request_path,
                                   const std::string& response_path, const std::string& confirmation_path,
                                   const std::string& receipt_path) {
  if (request_path.empty() || response_path.empty() || confirmation_path.empty() || receipt_path.empty())
    return Fail("all pairing artifact paths are required");
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  pairing::Request request;
  if (auto st = decodePairingArtifact(request_path, request); !st) return Fail(st.error());
  pairing::Response response;
  if (auto st = decodePairingArtifact(response_path, response); !st) return Fail(st.error());
  pairing::Confirmation confirmation;
  if (auto st = decodePairingArtifact(confirmation_path, confirmation); !st) return Fail(st.error());
  pairing::Receipt receipt;
  if (auto st = decodePairingArtifact(receipt_path, receipt); !st) return Fail(st.error());
  auto record = pairing::Complete(client.Clocks().wall->Now(), request, response, confirmation, receipt);
  if (!record) return Fail(record.error());
  // The chain proves only that its own Admin signed it: a chain between
  // another Admin and the Agent must not become a pairing of this node.
  auto local_digest = local->Data.Local.Digest();
  if (!local_digest) return Fail(local_digest.error());
  // Both digests must compute; either one failing ends the call before the record is stored.
  auto request_admin = request.Admin.Digest();
  if (!request_admin) return Fail(request_admin.error());
  if (!pairing::EqualDigest(*local_digest, *request_admin))
    return Fail("pairing request was not made by this Admin identity");
  if (auto st = local->PutPairing(*record); !st) return Fail(st.error());

  // The view copies the stored record. TCPTargets appear as ExactTargets, and UpdatedAtUnix is
  // formatted as RFC3339 to whole seconds.
  DeviceView v;
  v.Subject = record->Peer.SubjectID;
  v.Instance = record->Peer.DeviceInstanceID;
  v.Status = record->Status;
  v.Profile = record->MinimumProfile;
  v.PairingID = record->PairingID;
  v.Diagnostic = record->Permissions.Diagnostic;
  v.Shell = record->Permissions.Shell;
  v.FileRoots = record->Permissions.FileRoots;
  v.ExactTargets = record->Permissions.TCPTargets;
  v.PrivilegedActions = record->Permissions.PrivilegedActions;
  v.UpdatedAt = base::FormatRFC3339Seconds(record->UpdatedAtUnix);
  return v;
}

}  // namespace brantel::admincore
