#include "internal/platform/secret_service.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace brantel::platform {

using base::ErrnoError;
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

base::Result<std::string> ConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') return Fail("$HOME is not defined");
  return std::string(home) + "/.config";
}

base::Status MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError(errno, "mkdir " + dir));
  return base::Ok();
}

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
  auto config = ConfigDir();
  if (!config) return Fail(config.error());
  // The configuration directory itself may be shared with other programs;
  // only the product's own directory is made private.
  const std::string dir = *config + "/brantel";
  if (auto ok = MakePrivateDir(*config); !ok) return Fail(ok.error());
  if (auto ok = MakePrivateDir(dir); !ok) return Fail(ok.error());
  const std::string path = dir + "/secret-items.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  SecretItemLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fail(path + " is not a private lock file");
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError(errno, "lock " + path));
  return lock;
}

SecretItemLock::~SecretItemLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace brantel::platform
