// Creating, loading and changing the local node.
#include "internal/node/node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/atomicfile.h"
#include "internal/base/crypto.h"
#include "internal/base/privatefile.h"
#include "internal/base/stagetrace.h"
#include "internal/identity/proof.h"

namespace brantel::node {

using base::ErrnoError;
using base::Fail;
using base::Wrap;

namespace {

constexpr std::string_view kIdentityRefPrefix = "identity-";

bool SameDigest(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Refuses when something is at the state path (links followed).
base::Status refuseExistingState(const std::string& state_path) {
  struct stat st {};
  if (::stat(state_path.c_str(), &st) == 0) return Fail("state already exists; refusing to replace identity");
  if (errno != ENOENT) return Fail(ErrnoError(errno, "stat " + state_path));
  return base::Ok();
}

// Applies `change` to the state file as it is now, under the state lock,
// and saves it: a change that another process saved since this Local was
// loaded is kept instead of overwritten. The Local's Data becomes the
// changed state, also when the save fails.
base::Status updateState(Local& local, const std::function<base::Status(state::Data&)>& change) {
  auto lock = local.Store.Lock();
  if (!lock) return Fail(lock.error());
  auto current = local.Store.Load();
  if (!current) return Fail(current.error());
  if (current->Local != local.Data.Local || current->SecretRef != local.Data.SecretRef)
    return Fail("local identity changed since the state was loaded");
  if (auto ok = change(*current); !ok) return ok;
  local.Data = std::move(*current);
  return local.Store.Save(local.Data);
}

// Whether a secret belongs to its bundle is a pure function of the two,
// and an expensive one (the ML-DSA-65 key is derived from its seed and the
// certificate verified), which the broker would otherwise repeat for every
// request and every tick of every pooled connection. The last pair that
// passed is remembered by the bundle and a digest of the secret's bytes,
// never the secret itself; any other pair is checked in full.
base::Status checkSecretsForBundle(const identity::Bundle& bundle, std::span<const std::uint8_t> secret,
                                   const identity::Secrets& secrets) {
  using Digest = base::Sha256Digest;
  struct LastPair {
    std::mutex mu;
    std::optional<identity::Bundle> bundle;
    Digest secret{};
  };
  static LastPair* last = new LastPair();  // never destroyed: used until exit
  const Digest digest = base::Sha256(secret);
  {
    std::lock_guard lock(last->mu);
    if (last->bundle && *last->bundle == bundle && CRYPTO_memcmp(last->secret.data(), digest.data(), digest.size()) == 0)
      return base::Ok();
  }
  if (auto ok = identity::ValidateSecretsForBundle(bundle, secrets); !ok) return ok;
  std::lock_guard lock(last->mu);
  last->bundle = bundle;
  last->secret = digest;
  return base::Ok();
}

}  // namespace

std::string PeerKey(std::string_view role, std::string_view subject, std::string_view instance) {
  std::string key;
  key.reserve(role.size() + subject.size() + instance.size() + 2);
  key.append(role).append(":").append(subject).append(":").append(instance);
  return key;
}

base::Result<Local> Init(const std::string& state_path, std::shared_ptr<const keystore::Store> keys,
                         std::string_view subject, std::string_view role, std::string_view ns,
                         std::chrono::nanoseconds lifetime, identity::OptionalTime now) {
  if (auto ok = refuseExistingState(state_path); !ok) return Fail(ok.error());
  // Checked again under the state lock: of two Inits at once the second
  // finds the first one's state and creates nothing, so no identity
  // replaces another and no secret is left without its state.
  const state::Store store{state_path};
  if (auto ok = base::MkdirAllPrivate(base::DirOf(state_path)); !ok)
    return Fail(Wrap("create state directory", ok.error()));
  auto lock = store.Lock();
  if (!lock) return Fail(lock.error());
  if (auto ok = refuseExistingState(state_path); !ok) return Fail(ok.error());

  auto generated = identity::Generate(subject, role, ns, lifetime, now);
  if (!generated) return Fail(generated.error());
  const std::string ref = std::string(kIdentityRefPrefix) + generated->bundle.KeysetID;
  auto encoded = identity::EncodeSecrets(generated->secrets);
  if (!encoded) return Fail(encoded.error());
  auto put = keys->Put(ref, *encoded);
  std::fill(encoded->begin(), encoded->end(), 0);
  if (!put) return Fail(put.error());

  Local local;
  local.Data.SchemaVersion = state::kSchemaVersion;
  local.Data.Local = generated->bundle;
  local.Data.SecretRef = ref;
  local.Store = store;
  local.Keys = std::move(keys);
  if (auto saved = local.Store.Save(local.Data); !saved) {
    (void)local.Keys->Delete(ref);
    // Remove the state file only when it is the one this call wrote (the
    // save can fail after its rename); a file another process created in
    // the meantime belongs to that process's identity.
    if (auto written = local.Store.Load(); written && written->Local == generated->bundle)
      (void)::unlink(state_path.c_str());
    return Fail(saved.error());
  }
  local.Secrets = std::move(generated->secrets);
  return local;
}

base::Result<Local> Load(const std::string& state_path, std::shared_ptr<const keystore::Store> keys) {
  Local local;
  local.Store = state::Store{state_path};
  base::StageSpan state_span("state-read");
  auto data = local.Store.Load();
  if (!data) return Fail(data.error());
  state_span.End();
  local.Data = std::move(*data);
  base::StageSpan secret_span("identity-secret");
  auto secret = keys->Get(local.Data.SecretRef);
  if (!secret) return Fail(Wrap("load identity secret", secret.error()));
  secret_span.End();
  base::StageSpan check_span("identity-check");
  auto secrets = identity::DecodeSecrets(*secret);
  if (!secrets) {
    std::fill(secret->begin(), secret->end(), 0);
    return Fail(Wrap("decode identity secret", secrets.error()));
  }
  auto checked = checkSecretsForBundle(local.Data.Local, *secret, *secrets);
  std::fill(secret->begin(), secret->end(), 0);
  if (!checked) return Fail(Wrap("local identity key mismatch", checked.error()));
  check_span.End();
  local.Secrets = std::move(*secrets);
  local.Keys = std::move(keys);
  return local;
}

base::Status Local::PutPairing(const state::PairingRecord& record) {
  if (record.Peer.SubjectID.empty() || record.PeerBundleDigest.size() != 32 || record.PairingID.empty())
    return Fail("invalid pairing record");
  const std::string key = PeerKey(record.Peer.Role, record.Peer.SubjectID, record.Peer.DeviceInstanceID);
  return updateState(*this, [&](state::Data& data) -> base::Status {
    if (auto it = data.Pairings.find(key); it != data.Pairings.end()) {
      const state::PairingRecord& existing = it->second;
      // A peer's bundle is never replaced under one key: a new identity of
      // a device comes with a new device instance.
      if (!SameDigest(existing.PeerBundleDigest, record.PeerBundleDigest))
        return Fail("refusing to replace a paired identity bundle");
      if (existing.PairingID == record.PairingID) {
        if (existing.Status == state::kStatusPaired && record.Status != state::kStatusPaired)
          return Fail("refusing to roll back paired state");
      } else if (record.UpdatedAtUnix <= existing.UpdatedAtUnix ||
                 (record.Status != state::kStatusPending && record.Status != state::kStatusPaired)) {
        return Fail("invalid replacement pairing epoch");
      }
    }
    data.Pairings[key] = record;
    return base::Ok();
  });
}

base::Status Local::RevokePairing(std::string_view role, std::string_view subject, std::string_view instance,
                                  identity::WallTime now) {
  return updateState(*this, [&](state::Data& data) -> base::Status {
    auto it = data.Pairings.find(PeerKey(role, subject, instance));
    if (it == data.Pairings.end() || it->second.Status != state::kStatusPaired)
      return Fail("active pairing does not exist");
    it->second.Status = std::string(state::kStatusRevoked);
    it->second.UpdatedAtUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return base::Ok();
  });
}

base::Result<state::PairingRecord> Local::PairedPeer(std::string_view role) const {
  const state::PairingRecord* found = nullptr;
  for (const auto& [key, record] : Data.Pairings) {
    if (record.Peer.Role != role || record.Status != state::kStatusPaired) continue;
    if (found) return Fail("multiple paired " + std::string(role) + " identities require explicit selection");
    found = &record;
  }
  if (!found) return Fail("no paired " + std::string(role) + " identity");
  return *found;
}

base::Result<state::PairingRecord> Local::PairedPeerIdentity(std::string_view role, std::string_view subject,
                                                             std::string_view instance) const {
  if (subject.empty() && instance.empty()) return PairedPeer(role);
  if (subject.empty() || instance.empty()) return Fail("peer subject and instance must be selected together");
  for (const auto& [key, record] : Data.Pairings) {
    if (record.Peer.Role == role && record.Peer.SubjectID == subject && record.Peer.DeviceInstanceID == instance &&
        record.Status == state::kStatusPaired)
      return record;
  }
  return Fail("selected " + std::string(role) + " identity is not paired");
}

}  // namespace brantel::node
