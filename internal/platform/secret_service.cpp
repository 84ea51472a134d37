#include "internal/platform/secret_service.h"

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

Error FromGError(GError* err) {
  Error e(err->message ? err->message : "secret service failure");
  g_error_free(err);
  return e;
}

struct SecretText {
  gchar* p = nullptr;
  ~SecretText() {
    if (p) secret_password_free(p);
  }
};

}  // namespace

const Error& ErrSecretItemNotFound() {
  static const Error err{"secret item not found"};
  return err;
}

base::Result<std::string> FindSecretItem(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* err = nullptr;
  SecretText text;
  text.p = secret_password_lookup_sync(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Fail(FromGError(err));
  if (!text.p) return Fail(ErrSecretItemNotFound());
  return std::string(text.p);
}

base::Status StoreSecretItem(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view text) {
  const std::string s(service), a(account), l(label), t(text);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), t.c_str(), nullptr, &err,
                                           "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Fail(FromGError(err));
  if (!ok) return Fail("secret service refused the item");
  return base::Ok();
}

base::Status DeleteSecretItem(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* err = nullptr;
  gboolean removed =
      secret_password_clear_sync(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err) return Fail(FromGError(err));
  if (!removed) return Fail(ErrSecretItemNotFound());
  return base::Ok();
}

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
