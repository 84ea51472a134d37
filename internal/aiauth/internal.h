// Package-private parts of the policy reader and the endpoint client: the
// private-file reader both use, the reading of the endpoint file and the
// strict decoding of the file and of an answer.
// Used by the package's sources and tests only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/aiauth/endpoint.h"
#include "internal/base/error.h"

namespace brantel::aiauth {

// The bytes of a regular file, examined itself (a symbolic link is refused,
// not followed), with no group or other permission bit and at most `limit`
// bytes long (and owned by the current user). A missing file keeps its
// ENOENT errno.
base::Result<std::string> readPrivate(const std::string& path, std::size_t limit);

// The endpoint file at `path`: a private file of at most 4096 bytes, strict
// JSON. A "unix" address must be exactly "access.sock" in the file's own
// directory ("invalid AI socket") and be a Unix socket itself, without group
// or other permission bits ("unsafe AI socket"); a "tcp" address must be
// "127.0.0.1:" and a port ("AI service must be loopback only"); any other
// network is "invalid AI transport". Reading errors pass unwrapped.
base::Result<Endpoint> readEndpoint(const std::string& path);

// The strict JSON check, then decoding that refuses unknown members.
base::Status StrictJSON(std::string_view bytes, Endpoint& out);
// The same for an answer; "result" keeps the exact text it arrived in.
base::Status StrictJSON(std::string_view bytes, Response& out);

}  // namespace brantel::aiauth
