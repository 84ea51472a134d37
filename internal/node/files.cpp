// The node's small file operations: default paths, the key store choice,
// secret files and artifact files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/base/atomicfile.h"
#include "internal/base/privatefile.h"
#include "internal/base/quote.h"
#include "internal/base/tempfile.h"
#include "internal/base/utf8.h"
#include "internal/node/node.h"
#include "internal/platform/userdirs.h"

namespace brantel::node {

using base::ErrnoError;
using base::Fail;

namespace {

// Tab through carriage return, space and two Latin-1 code points are listed directly. Above 0xFF,
// ICU's Unicode white-space property decides. Any other code point up to 0xFF is not space.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
      return true;
    default:
      return r > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s) {
  // first starts at s.size() to mark that only space has been seen so far; last is the end of the
  // last rune that is not space. Bytes that fail to decode count as not space, so they are never
  // trimmed. For a space, "ab" and a newline, first is 1 and last is 3, giving "ab"; input that is
  // all space gives an empty view.
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (!(d.valid && IsSpace(d.rune))) {
      if (first == s.size()) first = i;
      last = i + d.width;
    }
    i += d.width;
  }
  return first == s.size() ? std::string_view{} : s.substr(first, last - first);
}

}  // namespace

base::Result<Paths> DefaultPaths(std::string_view node_name) {
  auto config = platform::UserConfigDir();
  if (!config) return Fail(config.error());
  const std::string dir = *config + "/brantel/" + std::string(node_name);
  return Paths{dir + "/state.json", dir + "/keys"};
}

base::Result<std::shared_ptr<const keystore::Store>> KeyStore(std::string_view mode, const std::string& dir) {
  // An empty mode selects the platform store; dir is used only by the file store.
  if (mode.empty() || mode == "platform") return std::make_shared<const keystore::PlatformStore>();
  if (mode == "file") return std::make_shared<const keystore::FileStore>(dir);
  return Fail("unsupported key store mode " + base::Quote(mode));
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  // Opened once and checked through the descriptor; white space around the
  // secret is allowed, but no more than 64 KiB is ever read.
  base::PrivateFileOptions options;
  // Any group or other permission bit (077) refuses the file. Ownership is not checked, and a
  // symbolic link is followed.
  options.max_size = 65536;
  options.follow_symlinks = true;
  options.forbidden_mode_bits = 077;
  options.check_owner = false;
  auto text = base::ReadPrivateFile(path, options);
  if (!text) {
    if (const auto* refusal = base::As<base::PrivateFileRefusal>(text.error())) {
      if (refusal->kind == base::PrivateFileRefusal::Kind::kPermissions)
        return Fail(fmt::format("secret file permissions are {:04o}, require 0600 or stricter", refusal->mode & 0777));
      // A file over the size limit gets the same message as a trimmed length out of range.
      if (refusal->kind == base::PrivateFileRefusal::Kind::kSize) return Fail("secret file has invalid length");
    }
    return Fail(text.error());
  }
  const std::string_view trimmed = TrimSpace(*text);
  // The bounds apply to the trimmed length in bytes, not in characters.
  if (trimmed.size() < kMinSecretFileLength || trimmed.size() > kMaxSecretFileLength)
    return Fail("secret file has invalid length");
  return std::string(trimmed);
}

base::Status WritePublicFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxArtifactSize) return Fail("invalid public artifact size");
  const std::string dir = base::DirOf(path);
  if (auto ok = base::MkdirAllPrivate(dir); !ok) return ok;
  // Closed, and removed unless the rename took it over, on every way out.
  auto tmp = base::TempFile::Create(dir, ".artifact-");
  if (!tmp) return Fail(tmp.error());
  if (auto ok = tmp->Chmod(0600); !ok) return ok;
  if (auto ok = tmp->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !ok)
    return ok;
  // Synced and closed before the rename, so the contents are on disk before the target name points
  // to them.
  if (auto ok = tmp->Sync(); !ok) return ok;
  if (auto ok = tmp->Close(); !ok) return ok;
  if (::rename(tmp->Name().c_str(), path.c_str()) != 0)
    return Fail(ErrnoError(errno, "rename " + tmp->Name() + " " + path));
  tmp->Keep();
  return base::Ok();
}

base::Result<Bytes> ReadArtifact(const std::string& path) {
  // Unlike secret files, any permission bits are accepted. The size must be from 1 to
  // kMaxArtifactSize bytes, and a size refusal gets its own message.
  base::PrivateFileOptions options = base::PrivateFileOptions::AnyMode(kMaxArtifactSize);
  options.min_size = 1;
  options.follow_symlinks = true;
  auto data = base::ReadPrivateFile(path, options);
  if (!data) {
    if (const auto* refusal = base::As<base::PrivateFileRefusal>(data.error());
        refusal && refusal->kind == base::PrivateFileRefusal::Kind::kSize)
      return Fail("artifact has invalid size");
    return Fail(data.error());
  }
  return Bytes(data->begin(), data->end());
}

}  // namespace brantel::node
