#include "internal/admincore/pool_key.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "internal/admincore/internal.h"
#include "internal/base/crypto.h"
#include "internal/keystore/keystore.h"
#include "internal/node/node.h"

namespace brantel::admincore {

PoolKeyCache::Stamps PoolKeyCache::stampsOf(const Client& client, const std::string& secret_ref) {
  const admincore::Config config = client.Config();
  Stamps s{stampOf(config.StatePath), stampOf(config.TokenFile), stampOf(config.RelayCA), {}};
  if (!secret_ref.empty() && config.KeyStore == "file")
    if (auto path = keystore::FileStore(config.KeyDir).Path(secret_ref)) s.secret = stampOf(*path);
  return s;
}

Result<PoolKeyCache::Digest> PoolKeyCache::secretDigest(const Client& client, const std::string& ref) {
  const admincore::Config config = client.Config();
  auto keys = node::KeyStore(config.KeyStore, config.KeyDir);
  if (!keys) return base::Fail(keys.error());
  auto secret = (*keys)->Get(ref);
  if (!secret) return base::Fail(secret.error());
  const Digest d = base::Sha256(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  return d;
}

Result<std::string> PoolKeyCache::Key(const Client& client, const base::WallClock& wall, const Networks& networks) {
  const base::WallClock::TimePoint now = wall.Now();
  const Stamps files = stampsOf(client, cached_ ? cached_->parts.secret_ref : std::string());
  if (cached_ && cached_->trusted && cached_->files == files) {
    // A secret of a file store is proven by its stamp; any other is read.
    bool same_secret = files.secret.present;
    if (!same_secret) {
      auto secret = secretDigest(client, cached_->parts.secret_ref);
      same_secret = secret && CRYPTO_memcmp(secret->data(), cached_->secret.data(), secret->size()) == 0;
    }
    if (same_secret) {
      if (auto ok = cached_->parts.within(now); !ok) return base::Fail(ok.error());
      auto text = networks();
      if (!text) return base::Fail(text.error());
      return cached_->prefix.Finish(*text);
    }
  }

  // Everything again, in the order of the key's own steps, the stamps
  // taken before anything is read (the secret's once its reference is
  // known, before the secret is read again for its digest).
  cached_.reset();
  auto parts = operationBindingParts(client);
  if (!parts) return base::Fail(parts.error());
  if (auto ok = parts->within(now); !ok) return base::Fail(ok.error());
  auto prefix = PoolKeyPrefix::Of(client, *parts);
  if (!prefix) return base::Fail(prefix.error());
  auto text = networks();
  if (!text) return base::Fail(text.error());
  std::string key = prefix->Finish(*text);
  Stamps taken = files;
  taken.secret = stampsOf(client, parts->secret_ref).secret;
  if (auto secret = secretDigest(client, parts->secret_ref)) {
    // The secret's stamp is trusted only when it was also taken before the
    // load (from the second computation on) and did not change meanwhile.
    auto settled = [&](const FileStamp& f) { return stampSettled(f, now, kSettle); };
    const bool trusted = files.secret == taken.secret && settled(taken.state) && settled(taken.token) &&
                         settled(taken.ca) && settled(taken.secret);
    cached_.emplace(Cached{taken, trusted, *secret, std::move(*parts), std::move(*prefix)});
  }
  return key;
}

}  // namespace brantel::admincore
