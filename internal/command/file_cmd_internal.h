// The parts of the file command that its tests reach: the word split and
// the listing line.
#pragma once

#include <string>
#include <string_view>

#include "internal/admincore/operations/operations.h"
#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

struct FileInvocation {
  std::string device;  // empty without a device
  std::string operation;
  Args rest;
  bool hasDevice = false;
};

// file DEVICE OPERATION ... or file OPERATION ...; errors (usage /
// invalid_arguments / 64): "file requires DEVICE and an operation", the
// short usage line.
base::Result<FileInvocation> parseFileInvocation(const Args& words);

// One listing line: "%04o\t%s\t%d\t%s\t%s" (mode, kind, size, modification
// time as RFC 3339 UTC seconds, name), then "\t" and the digest when there is
// one, then a line feed.
std::string formatRemoteEntry(const admincore::RemoteFileEntry& entry);

}  // namespace brantel::command
