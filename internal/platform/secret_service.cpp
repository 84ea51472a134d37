/*
 * Reads, stores and deletes Secret Service items through libsecret loaded at run time, and takes
 * the per-user lock around adding. Library() loads the library once and binds five functions,
 * caching either the table or the failure. Each item call gets that table first, copies its
 * string_views into std::strings for NUL-terminated C strings, and passes service and account as
 * the schema's two attributes. An error reported by the call takes precedence: it is converted and
 * freed. Otherwise a null text or a false return becomes ErrSecretItemNotFound or a refusal.
 */
#include "internal/platform/secret_service.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>

#include "internal/base/privatefile.h"
#include "internal/platform/userdirs.h"

namespace brantel::platform {

using base::Error;
using base::Fail;

namespace {

// Items match on their attributes alone, so tools such as secret-tool find
// them by service and account too.
const SecretSchema* Schema() {
  // The attribute entry with a null name ends the attribute list. The trailing zero and null
  // pointers fill the struct's remaining members.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret, and with it GLib's type system and its D-Bus client, is
// loaded at the first use of the Secret Service rather than at every start
// of the executable: only the "platform" key store needs it, and loading it
// up front added its whole start-up cost to every command.
struct SecretLibrary {
  // decltype copies each libsecret signature, so the dlsym results are cast to exactly the
  // declared function types.
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

// Writes dlsym's result, cast to F, into out. It returns false when the symbol is absent, and the
// caller stops at the first such failure.
template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

base::Result<const SecretLibrary*> Library() {
  // A function-local static is initialised once, even with concurrent callers, and a failure is
  // cached too. A missing library is therefore not retried later in the process.
  static const base::Result<SecretLibrary> library = []() -> base::Result<SecretLibrary> {
    // Never closed: GLib's types stay registered until the process ends.
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return Fail(std::string("secret service unavailable: ") + (why ? why : "libsecret-1.so.0 not loaded"));
    }
    SecretLibrary lib;
    if (!bind(handle, "secret_password_lookup_sync", lib.lookup) ||
        !bind(handle, "secret_password_store_sync", lib.store) ||
        !bind(handle, "secret_password_clear_sync", lib.clear) || !bind(handle, "secret_password_free", lib.free) ||
        !bind(handle, "g_error_free", lib.error_free))
      return Fail("secret service unavailable: libsecret-1.so.0 lacks a function");
    return lib;
  }();
  if (!library) return Fail(library.error());
  // The pointer refers to the static, so it stays valid for the rest of the process.
  return &*library;
}

// Takes ownership of err: the message is copied before the GError is freed, so callers must not
// touch err afterwards.
Error FromGError(const SecretLibrary& lib, GError* err) {
  Error e(err->message ? err->message : "secret service failure");
  lib.error_free(err);
  return e;
}

// Frees the looked-up text with libsecret's own free on every return path, including after it is
// copied into std::string.
struct SecretText {
  const SecretLibrary& lib;
  gchar* p = nullptr;
  ~SecretText() {
    if (p) lib.free(p);
  }
};

}  // namespace

const Error& ErrSecretItemNotFound() {
  static const Error err{"secret item not found"};
  return err;
}

base::Result<std::string> FindSecretItem(std::string_view service, std::string_view account) {
  auto lib = Library();
  if (!lib) return Fail(lib.error());
  const std::string s(service), a(account);
  GError* err = nullptr;
  SecretText text{**lib};
  // The attribute list is variadic and ends with nullptr; the null before the GError slot passes
  // no cancellable.
  text.p = (*lib)->lookup(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  // The error is checked before the null text, so a failed lookup is never reported as a missing
  // item.
  if (err) return Fail(FromGError(**lib, err));
  if (!text.p) return Fail(ErrSecretItemNotFound());
  return std::string(text.p);
}

base::Status StoreSecretItem(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view text) {
  auto lib = Library();
  if (!lib) return Fail(lib.error());
  const std::string s(service), a(account), l(label), t(text);
  GError* err = nullptr;
  gboolean ok = (*lib)->store(Schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), t.c_str(), nullptr, &err, "service",
                              s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Fail(FromGError(**lib, err));
  if (!ok) return Fail("secret service refused the item");
  return base::Ok();
}

base::Status DeleteSecretItem(std::string_view service, std::string_view account) {
  auto lib = Library();
  if (!lib) return Fail(lib.error());
  const std::string s(service), a(account);
  GError* err = nullptr;
  // A false return with no error means nothing matched the key, so it becomes
  // ErrSecretItemNotFound.
  gboolean removed = (*lib)->clear(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Fail(FromGError(**lib, err));
  if (!removed) return Fail(ErrSecretItemNotFound());
  return base::Ok();
}

// Creates "<config>/brantel" privately, opens the lock file and blocks in Lock. The held FileLock
// is then moved into the result, so the lock is held as long as the SecretItemLock lives. Any
// step's error is returned unchanged.
base::Result<SecretItemLock> SecretItemLock::Acquire() {
  auto config = UserConfigDir();
  if (!config) return Fail(config.error());
  const std::string dir = *config + "/brantel";
  if (auto ok = base::MkdirAllPrivate(dir); !ok) return Fail(ok.error());
  auto lock = FileLock::Open(dir + "/secret-items.lock");
  if (!lock) return Fail(lock.error());
  if (auto ok = lock->Lock(); !ok) return Fail(ok.error());
  return SecretItemLock(std::move(*lock));
}

}  // namespace brantel::platform
