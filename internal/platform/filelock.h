// An exclusive advisory lock on a file (flock(2)), shared by every process
// that locks the same file: the audit log's lock file, per-user locks.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::platform {

// Payload (found with base::As) of FileLock::Open's failure to set the mode of
// the opened lock file; the error keeps its "chmod PATH: ..." text and errno.
struct FileLockChmodError {};

class FileLock {
 public:
  // Opens (creating when missing) the lock file read-write with mode 0600,
  // set again on every open, close-on-exec. Does not lock.
  // Error: the OS error "open PATH: ..." (or "chmod PATH: ...", marked with
  // FileLockChmodError).
  static base::Result<FileLock> Open(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closes the file, which releases a held lock.
  ~FileLock();

  // Blocks until the exclusive lock is held. Error: "lock PATH: ...".
  base::Status Lock();
  // Waits for the lock until ctx ends; then fails with ctx's error
  // (ErrCanceled / ErrDeadlineExceeded). Error otherwise: "lock PATH: ...".
  base::Status Lock(const base::Context& ctx);
  // Takes the lock if it is free: true when held, false when another holder
  // has it. Error: "lock PATH: ...".
  base::Result<bool> TryLock();
  // Releases the lock (the file stays open). Error: "unlock PATH: ...".
  base::Status Unlock();

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace brantel::platform
