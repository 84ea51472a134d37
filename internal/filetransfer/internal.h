// Package-private parts of the file transfer protocol: the checks of a
// request before it is sent and of a remote entry as it arrives.
// Used by the package's sources and tests only.
#pragma once

#include "internal/filetransfer/messages.h"

namespace brantel::filetransfer {

// Checks a request before it is sent; the first failure wins: "invalid file
// transfer request", "invalid transfer id", then by operation "invalid file
// metadata operation", "invalid stat operation", "invalid cancel metadata",
// "invalid rename operation", "invalid upload metadata", "invalid download
// metadata", "unsupported file operation".
Status validateRequest(const Request& req);

// Checks one remote entry: "invalid remote file entry" (name, size, time,
// mode, hash length), "invalid remote file entry kind", "non-file entry
// includes a hash".
Status validateEntry(const Entry& entry);

}  // namespace brantel::filetransfer
