// The device binding: whether a device may be reached over native SSH, and
// the digest of everything such a connection depends on.

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonwrite.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/native.h"
#include "internal/state/state.h"

namespace brantel::ownerssh {
namespace {

// The only two MinimumProfile values a pairing may carry. Any other value, including an empty one,
// fails with "unsupported pairing profile".
constexpr std::string_view kProfileV2 = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
constexpr std::string_view kProfileV1 = "brantel-v1-x25519mlkem768-ed25519";

// The instance must be exactly 32 lowercase hex characters. It is rejected rather than normalized,
// so a 31-character value fails on size and an uppercase 'A' fails on the first such character.
bool exactInstance(std::string_view instance) {
  if (instance.size() != 32) return false;
  for (char c : instance)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The interval is half-open: for not_before 100 and not_after 200, now 100 and 199 pass but 200
// fails.
bool within(int64_t now, int64_t not_before, int64_t not_after) { return not_before <= now && now < not_after; }

// SHA-256 of the compact JSON of the four records, as lowercase hex.
std::string bindingDigest(const admincore::Config& client, const adminconfig::DeviceConnection& connection,
                          const identity::Bundle& local, const state::PairingRecord& pairing) {
  // ordered_json keeps insertion order, so the same four records always serialize with their keys
  // in this order and give the same digest.
  nlohmann::ordered_json j;
  j["Core"] = codec::ToJSON(client);
  j["Device"] = codec::ToJSON(connection);
  j["Local"] = codec::ToJSON(local);
  j["Pairing"] = codec::ToJSON(pairing);
  const std::string text = base::MarshalJSON(j);
  const base::Sha256Digest digest = base::Sha256(text);
  // The raw digest bytes are viewed as chars for HexEncode, so the 32 bytes of SHA-256 become 64
  // hex characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

// The checks run in a fixed order and the first failure's error is returned. Taking now_unix as a
// parameter lets callers fix the time being checked.
Result<BindingResult> bindingAt(const std::string& config_path, std::string_view instance, int64_t now_unix) {
  auto cfg = adminconfig::Load(config_path);
  if (!cfg) return base::Fail(cfg.error());
  auto resolved = cfg->Resolve(instance);
  if (!resolved) return base::Fail(resolved.error());
  const adminconfig::DeviceConnection& connection = resolved->connection;
  if (!cfg->OwnerEnabled(connection)) return base::Fail("owner_disabled: Owner access for Rereradori is disabled");
  if (!exactInstance(instance)) return base::Fail("invalid exact device instance");

  // The state store path comes from the loaded config, and the state is read again on every call.
  auto data = state::Store{cfg->StatePath}.Load();
  if (!data) return base::Fail(data.error());
  const state::PairingRecord* record = nullptr;
  // The scan continues after a match, so a second record with the same agent role, subject and
  // instance reports ambiguity instead of picking one by map order.
  for (const auto& [key, r] : data->Pairings) {
    if (r.Peer.Role != "agent" || r.Peer.SubjectID != connection.Subject || r.Peer.DeviceInstanceID != instance)
      continue;
    if (record) return base::Fail("ambiguous paired identity");
    record = &r;
  }
  // A missing record and a record that is not in paired status give the same "device_not_paired"
  // error.
  if (!record || record->Status != state::kStatusPaired) return base::Fail("device_not_paired");
  if (record->MinimumProfile != kProfileV2 && record->MinimumProfile != kProfileV1)
    return base::Fail("unsupported pairing profile");
  const auto& targets = record->Permissions.TCPTargets;
  if (std::find(targets.begin(), targets.end(), kOwnerTarget) == targets.end())
    return base::Fail("target-not-authorized: Agent pairing does not authorize 127.0.0.1:22");
  // Pairings whose file roots WindowsFileRoots accepts cannot use the account name "root" for
  // Owner SSH.
  if (adminconfig::WindowsFileRoots(record->Permissions.FileRoots) && connection.OwnerUser() == "root")
    return base::Fail("Windows Owner SSH requires an explicit administrator account");
  // The local and peer identities are checked against the same now, and either being outside its
  // window fails.
  if (!within(now_unix, data->Local.NotBeforeUnix, data->Local.NotAfterUnix) ||
      !within(now_unix, record->Peer.NotBeforeUnix, record->Peer.NotAfterUnix))
    return base::Fail("identity_expired: endpoint identity is outside its validity interval");
  // Only delegation authorizations have their own validity window checked; other kinds skip this
  // step.
  if (record->AuthorizationKind == state::kAuthorizationDelegation &&
      !within(now_unix, record->NotBeforeUnix, record->NotAfterUnix))
    return base::Fail("authorization_expired");

  // The digest covers the client config, the connection, the local bundle and the pairing record,
  // so a change in any of them changes the digest.
  std::string digest = bindingDigest(resolved->client, connection, data->Local, *record);
  return BindingResult{std::move(resolved->client), connection, std::move(digest)};
}

Result<BindingResult> Binding(const std::string& config_path, std::string_view instance,
                              const base::WallClock& wall) {
  // duration_cast truncates, so 1.9 s past a whole second counts as that second.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall.Now().time_since_epoch()).count();
  return bindingAt(config_path, instance, now);
}

}  // namespace brantel::ownerssh
