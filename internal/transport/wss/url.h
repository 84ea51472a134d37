// A small URL parser for the URLs this system is given (relay and proxy
// URLs): scheme://[userinfo@]host[:port][/path][?query][#fragment].
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::transport::wss {

struct URL {
  std::string scheme;     // lower case
  bool has_user = false;  // an "@" came before the host
  std::string user;       // user information as written (may hold a password)
  std::string host;       // host name or IP literal, without brackets
  std::string port;       // digits as written, empty when absent
  std::string path;       // percent-decoded
  bool has_query = false;
  std::string query;      // as written, without "?"
  bool has_fragment = false;
  std::string fragment;

  // host[:port] as written, IPv6 literals in brackets (the Host header).
  std::string Authority() const;
  // The port, or `default_port` when none was written.
  std::string PortOr(std::string_view default_port) const;
};

// Parses an absolute URL. Errors: "invalid URL ..." texts for a missing
// scheme, control characters, a bad host, port or percent escape. A URL
// without "//" (an opaque one) parses with an empty host.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace brantel::transport::wss
