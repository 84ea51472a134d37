// Secrets as items of the user's platform secret store.
#include <string>

#include "internal/keystore/keystore.h"
#include "internal/base/encoding.h"
#include "internal/platform/secret_service.h"

namespace brantel::keystore {

using base::Fail;
using base::Wrap;

namespace {
// Shown by keyring tools next to the item.
constexpr std::string_view kItemLabel = "brantel secret";
}  // namespace

base::Status PlatformStore::Put(std::string_view ref, std::span<const std::uint8_t> value) const {
  if (auto ok = ValidateRef(ref); !ok) return ok;
  if (value.empty() || value.size() > kMaxSecretSize) return Fail("invalid secret size");
  // The service itself would replace an item of the same key, so the
  // look-up and the addition run under the per-user lock: an item another
  // process adds in between cannot be overwritten.
  auto lock = platform::SecretItemLock::Acquire();
  if (!lock) return Fail(Wrap("check macOS Keychain", lock.error()));
  auto found = platform::FindSecretItem(kPlatformService, ref);
  if (found) return Fail("secret \"" + std::string(ref) + "\" already exists");
  if (!found.error().SameAs(platform::ErrSecretItemNotFound()))
    return Fail(Wrap("check macOS Keychain", found.error()));
  const std::string text =
      base::Base64EncodeRaw(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (auto ok = platform::StoreSecretItem(kPlatformService, ref, kItemLabel, text); !ok)
    return Fail(Wrap("store secret in macOS Keychain", ok.error()));
  return base::Ok();
}

base::Result<std::vector<std::uint8_t>> PlatformStore::Get(std::string_view ref) const {
  if (auto ok = ValidateRef(ref); !ok) return Fail(ok.error());
  auto found = platform::FindSecretItem(kPlatformService, ref);
  if (!found) {
    if (found.error().SameAs(platform::ErrSecretItemNotFound())) return Fail(ErrSecretNotFound());
    return Fail(Wrap("read secret from macOS Keychain", found.error()));
  }
  auto value = base::Base64DecodeRaw(*found);
  if (!value) return Fail("macOS Keychain item is corrupt");
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

base::Status PlatformStore::Delete(std::string_view ref) const {
  if (auto ok = ValidateRef(ref); !ok) return ok;
  auto st = platform::DeleteSecretItem(kPlatformService, ref);
  if (!st) {
    if (st.error().SameAs(platform::ErrSecretItemNotFound())) return Fail(ErrSecretNotFound());
    return Fail(Wrap("delete secret from macOS Keychain", st.error()));
  }
  return base::Ok();
}

}  // namespace brantel::keystore
