// One private file per secret in a key directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/keystore/fs.h"
#include "internal/keystore/keystore.h"

namespace brantel::keystore {

using base::Error;
using base::ErrnoError;
using base::Fail;
using base::Wrap;

namespace {
constexpr std::string_view kSecretExtension = ".private.cbor";

std::string PermissionText(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 0777));
  return buf;
}
}  // namespace

base::Result<std::string> FileStore::Path(std::string_view ref) const {
  if (auto ok = ValidateRef(ref); !ok) return Fail(ok.error());
  if (Dir.empty()) return Fail("empty key store directory");
  return (std::filesystem::path(Dir) / (std::string(ref) + std::string(kSecretExtension))).string();
}

base::Status FileStore::Put(std::string_view ref, std::span<const std::uint8_t> value) const {
  auto path = Path(ref);
  if (!path) return Fail(path.error());
  if (value.empty() || value.size() > kMaxSecretSize) return Fail("invalid secret size");

  if (auto ok = fs::MkdirAll(Dir, 0700); !ok) return Fail(Wrap("create key store", ok.error()));
  if (::chmod(Dir.c_str(), 0700) != 0)
    return Fail(Wrap("protect key store directory", ErrnoError(errno, "chmod " + Dir)));

  auto tmp = fs::TempFile::Create(Dir, ".secret-");
  if (!tmp) return Fail(Wrap("create temporary secret", tmp.error()));
  if (::fchmod(tmp->Fd(), 0600) != 0)
    return Fail(Wrap("protect temporary secret", ErrnoError(errno, "chmod " + tmp->Name())));
  if (auto ok = fs::WriteAll(tmp->Fd(), value.data(), value.size(), tmp->Name()); !ok)
    return Fail(Wrap("write secret", ok.error()));
  if (::fsync(tmp->Fd()) != 0) return Fail(Wrap("sync secret", ErrnoError(errno, "sync " + tmp->Name())));
  if (auto ok = tmp->Close(); !ok) return Fail(Wrap("close secret", ok.error()));

  int rc;
  do rc = ::link(tmp->Name().c_str(), path->c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Wrap("commit secret", ErrnoError(errno, "link " + tmp->Name() + " " + *path)));
  if (auto ok = tmp->Remove(); !ok) return Fail(Wrap("remove temporary secret", ok.error()));
  if (auto ok = fs::SyncDir(Dir); !ok) return Fail(Wrap("sync key store directory", ok.error()));
  return base::Ok();
}

base::Result<std::vector<std::uint8_t>> FileStore::Get(std::string_view ref) const {
  auto path = Path(ref);
  if (!path) return Fail(path.error());
  // Open first and examine the descriptor, so that what is checked is what
  // is read; O_NONBLOCK keeps a FIFO planted at the name from blocking the
  // open, and the type check then refuses it.
  auto file = fs::OpenForRead(*path, /*follow_links=*/true);
  if (!file) {
    if (base::ErrnoOf(file.error()) == ENOENT) return Fail(ErrSecretNotFound());
    return Fail(Wrap("stat secret", file.error()));
  }
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return Fail(Wrap("stat secret", ErrnoError(errno, "stat " + *path)));
  if (!S_ISREG(st.st_mode)) return Fail("secret \"" + std::string(ref) + "\" is not a regular file");
  if ((st.st_mode & 077) != 0)
    return Fail("secret \"" + std::string(ref) + "\" permissions are " + PermissionText(st.st_mode) +
                ", require 0600 or stricter");
  auto data = fs::ReadAtMost(file->Get(), kMaxSecretSize + 1, *path);
  if (!data) return Fail(Wrap("read secret", data.error()));
  if (data->empty() || data->size() > kMaxSecretSize) return Fail("stored secret has invalid size");
  return std::move(*data);
}

base::Status FileStore::Delete(std::string_view ref) const {
  auto path = Path(ref);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return Fail(ErrSecretNotFound());
    return Fail(ErrnoError(errno, "remove " + *path));
  }
  return base::Ok();
}

}  // namespace brantel::keystore
