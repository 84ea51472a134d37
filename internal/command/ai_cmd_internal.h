// The parts of the ai command that its tests reach: the words of an
// operation and the reading of local files for it.
#pragma once

#include <cstddef>
#include <string>

#include "internal/aiauth/endpoint.h"
#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

struct AIInvocation {
  aiauth::Request request;
  std::string localDownload;  // absolute; only for file.download
  bool json = false;
};

// The words after the top-level flags: OPERATION [INSTANCE] [file
// sub-operation] [flags] [words]. The request is validated. Errors are
// plain texts (the caller makes them usage errors).
base::Result<AIInvocation> parseExternalAI(const Args& words);

// A local regular file of at most `limit` bytes, opened without blocking
// (following links). Errors: the OS error of the open; "local source is not
// a supported regular file within the transfer limit"; "local source
// exceeds transfer limit" when it grew past the limit while read.
base::Result<std::string> readAILocalFile(const std::string& path, std::size_t limit);

}  // namespace brantel::command
