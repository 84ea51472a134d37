// Generic secret items of the user's platform secret store.
//
// On Linux this is the Secret Service (reached through libsecret), the
// counterpart of a generic-password keychain: each item is keyed by a
// service name and an account and holds one text. "Not found" is a distinct
// result (ErrSecretItemNotFound), never an error of the service.
//
// The service itself replaces an item on a second store of the same key;
// callers that must never replace take SecretItemLock around their look-up
// and addition. The lock is an exclusive advisory lock on a private per-user
// file, so every process of this system that follows the rule is serialised.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/filelock.h"

namespace brantel::platform {

// "secret item not found"
const base::Error& ErrSecretItemNotFound();

// The text of the item, or ErrSecretItemNotFound().
base::Result<std::string> FindSecretItem(std::string_view service, std::string_view account);

// Stores the item (label shown by keyring tools). Replaces an item of the
// same key: hold SecretItemLock and look it up first to add only.
base::Status StoreSecretItem(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view text);

// Removes the item, or ErrSecretItemNotFound() when there is none.
base::Status DeleteSecretItem(std::string_view service, std::string_view account);

// Holds the per-user secret item lock while it lives.
class SecretItemLock {
 public:
  // Blocks until the lock is held. The lock file is
  // "<user config dir>/brantel/secret-items.lock", mode 0600.
  static base::Result<SecretItemLock> Acquire();

 private:
  explicit SecretItemLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;  // closing it releases the lock
};

}  // namespace brantel::platform
