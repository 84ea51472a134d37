// Replacing files atomically and creating secret files exactly once.
//
// Both write a temporary file whose name begins with a dot in the target's
// directory, so the final name only ever shows a complete file: no reader
// sees a partial write, and a crash leaves at most a stray dot-file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

struct AtomicWriteOptions {
  // Mode of the new file (applied exactly, whatever the umask).
  mode_t mode = 0600;
  // Sync the directory after the rename so the new name is durable.
  bool sync_dir = true;
};

// Writes data to a temporary dot-file beside path, syncs and closes it,
// renames it over path and (by default) syncs the directory. The temporary
// file is removed on every failure.
// Errors: OS errors "create temporary file for PATH: ...", then "chmod
// TEMP: ...", "write TEMP: ...", "sync TEMP: ...", "close TEMP: ..." (TEMP
// the temporary file's name), "rename PATH: ...", "sync directory DIR: ...".
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Creates path with data only if nothing exists under that name: the data
// goes to a synced temporary dot-file that is then hard-linked to path
// (link(2) never replaces), the temporary name is removed and the directory
// synced. Nothing is written under path when it exists.
// Errors: when the name is taken, "create PATH: file exists" with
// ErrnoOf(err) == EEXIST; other OS errors as for WriteFileAtomic, "link
// PATH: ...", "remove TEMP: ...".
Status WriteFileCreateOnly(const std::string& path, std::string_view data, mode_t mode = 0600);

// fsync of a directory (for callers that move or remove files themselves).
// Error: "sync directory DIR: ...".
Status SyncDir(const std::string& dir);

// The directory part of path ("." when it has none), as used for the
// temporary files and the directory sync.
std::string DirOf(const std::string& path);

}  // namespace brantel::base
