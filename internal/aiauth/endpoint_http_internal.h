// The one HTTP/1.1 exchange of the endpoint client, over a connection the
// caller has opened (Beast's parser and serializer stay in one unit).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brantel::aiauth {

struct HTTPReply {
  int status = 0;
  std::string body;
};

// Marks a failure before the answer's head was read, or a redirect: the
// endpoint cannot be used.
struct HTTPTransportFailure {};

// Writes POST `target` with "Host: host", "Content-Type: application/json"
// and `body`, reads the head, then the body. Errors: the write, a failed or
// malformed head and a redirect (3xx with a Location; "AI endpoint cannot
// redirect") carry HTTPTransportFailure; a body over `limit` bytes is "AI
// response exceeds limit"; other body read failures pass as they are.
base::Result<HTTPReply> postJSON(base::Reader& in, base::Writer& out, std::string_view host,
                                 std::string_view target, const std::string& body, std::size_t limit);

}  // namespace brantel::aiauth
