/*
 * Writes files so the target name only ever shows complete content. WriteTemp creates, fills,
 * syncs and closes a dot-prefixed temporary in the target's directory. WriteFileAtomic then
 * renames it over the target, while WriteFileCreateOnly hard-links it to a name that must not
 * exist yet. Keeping the temporary in the same directory keeps rename and link on one filesystem.
 * The TempFile removes the temporary unless Keep or Remove is called after it has been moved or
 * linked, and SyncDir makes the new directory entry durable.
 */
#include "internal/base/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/tempfile.h"

namespace brantel::base {
namespace {

// Last path component: "a/b/c" gives "c", and a path without a slash is returned whole.
std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates, fills, syncs and closes a temporary dot-file beside path. The
// TempFile removes the name again unless the caller keeps it.
Result<TempFile> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  Result<TempFile> temp = TempFile::Create(DirOf(path), "." + BaseOf(path) + ".tmp-");
  if (!temp) return Fail(ErrnoError(ErrnoOf(temp.error()), "create temporary file for " + path));
  // The mask keeps only the permission, setuid, setgid and sticky bits, and the explicit chmod
  // makes the result independent of the umask.
  if (Status st = temp->Chmod(mode & 07777); !st) return Fail(st.error());
  if (Status st = temp->Write(data); !st) return Fail(st.error());
  if (Status st = temp->Sync(); !st) return Fail(st.error());
  if (Status st = temp->Close(); !st) return Fail(st.error());
  return temp;
}

}  // namespace

// "a/b/c" gives "a/b" and "c" gives "."; for "/c" the slash is at 0, where substr would give an
// empty string, so "/" is returned.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "sync directory " + dir));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError(err, "sync directory " + dir));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  Result<TempFile> temp = WriteTemp(path, data, options.mode);
  if (!temp) return Fail(temp.error());
  // rename replaces path in one step, and a symbolic link at path is itself replaced rather than
  // written through.
  if (::rename(temp->Name().c_str(), path.c_str()) != 0) return Fail(ErrnoError(errno, "rename " + path));
  // After a successful rename the temporary name no longer exists, so Keep stops the TempFile from
  // removing it; when rename fails, the TempFile still removes the temporary.
  temp->Keep();
  if (options.sync_dir) return SyncDir(DirOf(path));
  return Ok();
}

Status WriteFileCreateOnly(const std::string& path, std::string_view data, mode_t mode) {
  // A cheap early answer; link(2) below is what actually guarantees it.
  struct stat st{};
  // lstat rather than stat, so a symbolic link, even a dangling one, counts as taking the name.
  if (::lstat(path.c_str(), &st) == 0) return Fail(ErrnoError(EEXIST, "create " + path));
  Result<TempFile> temp = WriteTemp(path, data, mode);
  if (!temp) return Fail(temp.error());
  // link fails with EEXIST instead of replacing, so of two racing callers only one succeeds;
  // EEXIST gets the same message as the early check.
  if (::link(temp->Name().c_str(), path.c_str()) != 0) {
    const int err = errno;
    return Fail(ErrnoError(err, (err == EEXIST ? "create " : "link ") + path));
  }
  // path and the temporary name now share one inode, so removing the temporary name leaves the
  // data only under path.
  if (Status st = temp->Remove(); !st) return Fail(st.error());
  // The directory is always synced here, unlike in WriteFileAtomic, where sync_dir decides.
  return SyncDir(DirOf(path));
}

}  // namespace brantel::base
