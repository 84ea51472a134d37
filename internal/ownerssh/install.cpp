// Installing native SSH: the private OpenSSH directories, the managed file,
// and the Include line at the top of the user's own configuration.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/privatefile.h"
#include "internal/base/tempfile.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/native.h"

namespace brantel::ownerssh {
namespace {

constexpr std::string_view kUnsafeFile = "unsafe SSH config type, permissions or size";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == s.npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The old text with the Include line first and every other copy of it gone;
// lines are split at line feeds and joined again, so the end stays as it was.
std::string withIncludeFirst(std::string_view old, const std::string& include) {
  const std::string_view wanted = trimSpace(include);
  std::string out = include;
  bool first = true;
  for (size_t at = 0;;) {
    const size_t end = old.find('\n', at);
    const std::string_view line = old.substr(at, end == old.npos ? old.npos : end - at);
    if (trimSpace(line) != wanted) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (end == old.npos) break;
    at = end + 1;
  }
  return out;
}

// OpenSSH reads an Include argument as a glob(3) pattern. A backslash before
// each metacharacter (and before a backslash) makes the pattern match exactly
// the one path; configQuote then doubles those backslashes, which OpenSSH's
// own word splitting undoes.
std::string globEscape(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// Every file written here is read again by the next installation (and by
// the native road of ssh) under the reader's size limit.
Status fitsTheReader(const std::string& path, std::string_view text) {
  if (text.size() > kMaxSSHConfigSize) return base::Fail("SSH config would exceed 1 MiB: " + path);
  return base::Ok();
}

std::string backupName(std::string_view text) {
  const base::Sha256Digest digest = base::Sha256(text);
  return "config.backup-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 6));
}

// Makes the directory (mode 0700; an existing one is kept) and checks it:
// a real directory without group or other permission bits, else "unsafe
// native SSH directory: %s". Another mkdir failure is its OS error.
Status privateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError(errno, "mkdir " + path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return base::Fail("unsafe native SSH directory: " + path);
  return base::Ok();
}

// An OpenSSH file: empty when missing; a regular file (a link is refused),
// neither group- nor other-writable, at most 1 MiB; else "unsafe SSH config
// type, permissions or size". Another failure is its OS error.
Result<std::string> readPrivate(const std::string& path) {
  base::PrivateFileOptions options;
  options.max_size = kMaxSSHConfigSize;
  options.forbidden_mode_bits = 022;
  options.check_owner = false;
  auto text = base::ReadPrivateFile(path, options);
  if (text) return text;
  if (base::ErrnoOf(text.error()) == ENOENT) return std::string();
  // A link, another type, a writable mode or the size.
  if (base::As<base::PrivateFileRefusal>(text.error())) return base::Fail(std::string(kUnsafeFile));
  return base::Fail(text.error());
}

// Replaces the file (checked first as readPrivate does) through a temporary
// ".brantel-" file of mode 0600 beside it, synced and renamed over it. The
// directory is not synced.
Status writePrivate(const std::string& path, std::string_view data) {
  if (auto existing = readPrivate(path); !existing) return base::Fail(existing.error());
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto temp = base::TempFile::Create(dir, ".brantel-");
  if (!temp) return base::Fail(temp.error());
  if (auto st = temp->Write(data); !st) return st;
  if (auto st = temp->Sync(); !st) return st;
  if (auto st = temp->Close(); !st) return st;
  if (::rename(temp->Name().c_str(), path.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "rename " + path));
  temp->Keep();
  return base::Ok();
}

}  // namespace

std::pair<Access, Status> Install(const std::string& config_path, const std::string& executable,
                                  const std::string& home) {
  for (const std::string* p : {&config_path, &executable, &home})
    if (p->empty() || (*p)[0] != '/') return {Access{}, base::Fail("native SSH setup requires absolute paths")};
  const std::string sshDir = home + "/.ssh", managed = sshDir + "/brantel";
  for (const std::string& dir : {sshDir, managed, managed + "/cm"})
    if (auto st = privateDir(dir); !st) return {Access{}, st};
  auto rendered = Render(config_path, executable, managed);
  if (!rendered) return {Access{}, base::Fail(rendered.error())};
  Access access = std::move(rendered->access);

  const std::string userConfig = sshDir + "/config";
  auto old = readPrivate(userConfig);
  if (!old) return {access, base::Fail(old.error())};
  auto quoted = configQuote(globEscape(access.ConfigPath));
  if (!quoted) return {access, base::Fail(quoted.error())};
  const std::string include = "Include " + *quoted + "\n";
  const bool replaceUserConfig = !old->starts_with(include);
  const std::string updated = replaceUserConfig ? withIncludeFirst(*old, include) : std::string();
  if (auto st = fitsTheReader(access.ConfigPath, rendered->text); !st) return {access, st};
  if (auto st = fitsTheReader(userConfig, updated); !st) return {access, st};

  // The managed file first, then the backup, then the user's file: a
  // failure in between leaves the earlier files in place.
  if (auto st = writePrivate(access.ConfigPath, rendered->text); !st) return {access, st};
  if (replaceUserConfig) {
    if (!old->empty())
      if (auto st = writePrivate(managed + "/" + backupName(*old), *old); !st) return {access, st};
    if (auto st = writePrivate(userConfig, updated); !st) return {access, st};
  }
  return {access, base::Ok()};
}

}  // namespace brantel::ownerssh
