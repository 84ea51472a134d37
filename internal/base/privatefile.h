// Reading private inputs and making private directories.
//
// A private input is opened first and then checked through the open
// descriptor (so a swap between check and read cannot slip in): a regular
// file, owned by the current user, with no group or other permission bit,
// within a size window. At most the limit plus one byte is read, so a file
// that grows or a huge file cannot exhaust memory. The open never blocks
// (O_NONBLOCK), so a FIFO in the file's place is refused instead of hanging.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

struct PrivateFileOptions {
  // Largest accepted size in bytes.
  std::size_t max_size = 1 << 20;
  // Smallest accepted size in bytes.
  std::size_t min_size = 0;
  // Follow a symbolic link at the path (the target is then checked);
  // otherwise a link is refused.
  bool follow_symlinks = false;
  // Permission bits that make the file refused: 077 keeps it private, 022
  // refuses only group- and other-write, 0 accepts any mode.
  mode_t forbidden_mode_bits = 077;
  // Refuse a file that the current user (effective uid) does not own.
  bool check_owner = true;

  // Any mode and any owner: type and size are still checked.
  static PrivateFileOptions AnyMode(std::size_t max_size) {
    PrivateFileOptions o;
    o.max_size = max_size;
    o.forbidden_mode_bits = 0;
    o.check_owner = false;
    return o;
  }
};

// Why a file was refused; As<PrivateFileRefusal>(err) gives the facts so a
// caller can write its own message (for example with the mode in octal).
struct PrivateFileRefusal {
  enum class Kind { kSymlink, kNotRegular, kOwner, kPermissions, kSize };
  Kind kind;
  mode_t mode = 0;         // permission bits (07777) of the examined file
  uid_t uid = 0;           // its owner
  std::size_t size = 0;    // its size (for kSize: as examined or as read)
};

// Sentinels behind every refusal, for Is():
const Error& ErrNotRegularFile();       // "not a regular file" (symbolic links included)
const Error& ErrUnsafePermissions();    // "unsafe permissions"
const Error& ErrWrongOwner();           // "not owned by the current user"
const Error& ErrInvalidSize();          // "invalid size"

// Reads a private file whole.
// Errors:
//  - open/read failures as OS errors "open PATH: no such file or directory"
//    (ErrnoOf gives ENOENT, EACCES, ...);
//  - a symbolic link (without follow_symlinks): "PATH is a symbolic link"
//  - "PATH is not a regular file"                   (Is ErrNotRegularFile)
//  - "PATH is not owned by the current user"        (Is ErrWrongOwner)
//  - "PATH has unsafe permissions 0644"             (Is ErrUnsafePermissions)
//  - "PATH is larger than N bytes" / "PATH is smaller than N bytes"
//                                                   (Is ErrInvalidSize)
// Refusals carry a PrivateFileRefusal payload.
Result<std::string> ReadPrivateFile(const std::string& path, const PrivateFileOptions& options = {});

// Creates the directory and its missing parents, like MkdirAll; each
// directory it creates gets mode 0700 exactly (whatever the umask). An
// existing directory is kept as it is, mode unchanged.
// Errors: OS errors "mkdir PATH: ..."; "mkdir PATH: not a directory" when a
// non-directory is in the way.
Status MkdirAllPrivate(const std::string& path);

}  // namespace brantel::base
