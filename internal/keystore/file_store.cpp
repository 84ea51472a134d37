// One private file per secret in a key directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/atomicfile.h"
#include "internal/base/privatefile.h"
#include "internal/base/tempfile.h"
#include "internal/keystore/keystore.h"

namespace brantel::keystore {

using base::ErrnoError;
using base::Fail;
using base::Wrap;

namespace {
constexpr std::string_view kSecretExtension = ".private.cbor";

// A reference that passed ValidateRef needs no escapes inside quotes.
std::string Quoted(std::string_view ref) { return "\"" + std::string(ref) + "\""; }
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

  if (auto ok = base::MkdirAllPrivate(Dir); !ok) return Fail(Wrap("create key store", ok.error()));
  if (::chmod(Dir.c_str(), 0700) != 0)
    return Fail(Wrap("protect key store directory", ErrnoError(errno, "chmod " + Dir)));

  // The temporary file is closed and removed on every way out below.
  auto tmp = base::TempFile::Create(Dir, ".secret-");
  if (!tmp) return Fail(Wrap("create temporary secret", tmp.error()));
  if (auto ok = tmp->Chmod(0600); !ok) return Fail(Wrap("protect temporary secret", ok.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
  if (auto ok = tmp->Write(bytes); !ok) return Fail(Wrap("write secret", ok.error()));
  if (auto ok = tmp->Sync(); !ok) return Fail(Wrap("sync secret", ok.error()));
  if (auto ok = tmp->Close(); !ok) return Fail(Wrap("close secret", ok.error()));

  // link(2) never replaces: of two racing writers only one creates the name.
  int rc;
  do rc = ::link(tmp->Name().c_str(), path->c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Wrap("commit secret", ErrnoError(errno, "link " + tmp->Name() + " " + *path)));
  if (auto ok = tmp->Remove(); !ok) return Fail(Wrap("remove temporary secret", ok.error()));
  if (auto ok = base::SyncDir(Dir); !ok) return Fail(Wrap("sync key store directory", ok.error()));
  return base::Ok();
}

base::Result<std::vector<std::uint8_t>> FileStore::Get(std::string_view ref) const {
  auto path = Path(ref);
  if (!path) return Fail(path.error());
  // The file is opened first and examined through the descriptor, so what
  // is checked is what is read; a FIFO cannot block the open and at most
  // the limit plus one byte is read.
  base::PrivateFileOptions options;
  options.max_size = kMaxSecretSize;
  options.min_size = 1;
  options.follow_symlinks = true;
  options.forbidden_mode_bits = 077;
  options.check_owner = false;
  auto data = base::ReadPrivateFile(*path, options);
  if (data) return std::vector<std::uint8_t>(data->begin(), data->end());

  const base::Error& err = data.error();
  using Kind = base::PrivateFileRefusal::Kind;
  if (const auto* refusal = base::As<base::PrivateFileRefusal>(err)) {
    switch (refusal->kind) {
      case Kind::kPermissions:
        return Fail(fmt::format("secret {} permissions are {:04o}, require 0600 or stricter", Quoted(ref),
                                refusal->mode & 0777));
      case Kind::kSize:
        return Fail("stored secret has invalid size");
      default:
        return Fail("secret " + Quoted(ref) + " is not a regular file");
    }
  }
  if (base::ErrnoOf(err) == ENOENT) return Fail(ErrSecretNotFound());
  // Opening and examining the file is its look-up; only reading is a read.
  if (err.Text().starts_with("read ")) return Fail(Wrap("read secret", err));
  return Fail(Wrap("stat secret", err));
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
