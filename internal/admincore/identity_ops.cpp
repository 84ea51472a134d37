// The local identity and the device list.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/admincore/local_trust.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/rfc3339.h"
#include "internal/identity/identity.h"

namespace brantel::admincore {
namespace {

using base::Fail;

constexpr std::chrono::seconds kIdentityLifetime(31536000);  // 365 days

// An empty list becomes JSON null rather than [], so DeviceViewJSON writes null for empty file
// roots, targets and privileged actions.
nlohmann::ordered_json listOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}

}  // namespace

// These thin wrappers give the package's free functions access to the Client members that load the
// node and build the audit writer.
Result<node::Local> loadLocal(const Client& client) { return client.load(); }

Result<audit::Writer> auditWriter(const Client& client, const node::Local& local) {
  return client.auditWriter(local);
}

// The role is always admin and an empty namespace becomes "default". The lifetime counts from the
// client's wall clock. On success the node is loaded again through Identity, so the returned view
// is read back from storage.
Result<IdentityView> InitIdentity(const Client& client, std::string_view subject, std::string_view ns) {
  if (subject.empty()) return Fail("identity subject is required");
  const admincore::Config cfg = client.Config();
  auto keys = node::KeyStore(cfg.KeyStore, cfg.KeyDir);
  if (!keys) return Fail(keys.error());
  auto created = node::Init(cfg.StatePath, *keys, subject, identity::kRoleAdmin, ns.empty() ? "default" : ns,
                            kIdentityLifetime, client.Clocks().wall->Now());
  if (!created) return Fail(created.error());
  return Identity(client);
}

Result<IdentityView> Identity(const Client& client) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  const identity::Bundle& b = local->Data.Local;
  // A bundle whose digest cannot be computed fails the whole view.
  auto digest = b.Digest();
  if (!digest) return Fail(digest.error());
  IdentityView v;
  v.Subject = b.SubjectID;
  v.Role = b.Role;
  v.Namespace = b.Namespace;
  v.Instance = b.DeviceInstanceID;
  v.Keyset = b.KeysetID;
  v.Epoch = b.KeysetEpoch;
  v.BundleDigest = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
  for (const identity::PublicKey& k : b.Keys)
    v.Keys.push_back({k.Family, k.Algorithm, k.KeyID, static_cast<int64_t>(k.KeyBytes.size())});
  return v;
}

Status ExportIdentity(const Client& client, const std::string& path) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  // Only the local public bundle is encoded and written. The secrets held with it are not part of
  // the output.
  auto bytes = identity::EncodeBundle(local->Data.Local);
  if (!bytes) return Fail(bytes.error());
  return node::WritePublicFile(path, *bytes);
}

Result<std::vector<DeviceView>> Devices(const Client& client) {
  auto local = loadLocal(client);
  if (!local) return Fail(local.error());
  // Now is floored to whole Unix seconds so it compares directly with the Unix-second NotBefore
  // and NotAfter fields.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(client.Clocks().wall->Now().time_since_epoch()).count();
  std::vector<DeviceView> views;
  for (const auto& [key, r] : local->Data.Pairings) {
    // Only pairings whose peer has the agent role are listed; every other pairing is skipped.
    if (r.Peer.Role != identity::kRoleAgent) continue;
    DeviceView v;
    v.Subject = r.Peer.SubjectID;
    v.Instance = r.Peer.DeviceInstanceID;
    v.Status = r.Status;
    v.Profile = r.MinimumProfile;
    v.PairingID = r.PairingID;
    v.Diagnostic = r.Permissions.Diagnostic;
    v.Shell = r.Permissions.Shell;
    v.FileRoots = r.Permissions.FileRoots;
    v.ExactTargets = r.Permissions.TCPTargets;
    v.PrivilegedActions = r.Permissions.PrivilegedActions;
    v.UpdatedAt = base::FormatRFC3339Seconds(r.UpdatedAtUnix);
    // With no stored authorization kind, the device is shown as directly paired: the pairing ID
    // stands as the authorization ID and the local identity as the issuer.
    if (!r.AuthorizationKind.empty()) {
      v.AuthorizationKind = r.AuthorizationKind;
      v.AuthorizationID = r.AuthorizationID;
      v.IssuerSubject = r.IssuerSubject;
      v.IssuerInstance = r.IssuerInstance;
    } else {
      v.AuthorizationKind = kAuthorizationDirectPairing;
      v.AuthorizationID = r.PairingID;
      v.IssuerSubject = local->Data.Local.SubjectID;
      v.IssuerInstance = local->Data.Local.DeviceInstanceID;
    }
    if (r.AuthorizationKind == state::kAuthorizationDelegation) {
      v.ExpiresAt = base::FormatRFC3339Seconds(r.NotAfterUnix);
      // The window is half-open. For example, with NotAfterUnix = 1000, now = 999 keeps the stored
      // status, while now = 1000 reports "expired".
      if (now < r.NotBeforeUnix || now >= r.NotAfterUnix) v.Status = "expired";
    }
    views.push_back(std::move(v));
  }
  // std::sort is not stable, so devices that share a subject come out in an unspecified order.
  std::sort(views.begin(), views.end(), [](const DeviceView& a, const DeviceView& b) { return a.Subject < b.Subject; });
  return views;
}

nlohmann::ordered_json DeviceViewJSON(const DeviceView& v) {
  // ordered_json keeps insertion order, so the path fields come first in the output. text() leaves
  // out empty strings, and a zero RTT is left out, while the core fields and flags are always
  // written.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("path_state", v.PathState);
  text("transport", v.Transport);
  text("path_reason", v.PathReason);
  if (v.EndpointRTTMillis != 0) j["endpoint_rtt_ms"] = v.EndpointRTTMillis;
  text("parent_session_id", v.ParentSessionID);
  j["subject"] = v.Subject;
  j["instance"] = v.Instance;
  j["status"] = v.Status;
  j["profile"] = v.Profile;
  j["pairing_id"] = v.PairingID;
  j["diagnostic"] = v.Diagnostic;
  j["shell"] = v.Shell;
  j["file_roots"] = listOrNull(v.FileRoots);
  j["exact_tcp_targets"] = listOrNull(v.ExactTargets);
  j["privileged_actions"] = listOrNull(v.PrivilegedActions);
  j["updated_at"] = v.UpdatedAt;
  j["online"] = v.Online;
  j["verified"] = v.Verified;
  text("session_id", v.SessionID);
  text("curve", v.Curve);
  text("last_error", v.LastError);
  text("authorization_kind", v.AuthorizationKind);
  text("authorization_id", v.AuthorizationID);
  text("issuer_subject", v.IssuerSubject);
  text("issuer_instance", v.IssuerInstance);
  text("expires_at", v.ExpiresAt);
  text("checked_at", v.CheckedAt);
  return j;
}

}  // namespace brantel::admincore
