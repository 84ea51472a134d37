// The outer TLS client configuration toward the relay: TLS 1.3, the
// relay's certificate checked against the given roots (or the system's
// trust store) and the relay's name.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::transport::wss {

struct TLSConfig {
  // Client context holding the trusted roots; shared, never changed after
  // it is built.
  std::shared_ptr<SSL_CTX> Context;
  // The name the relay's certificate must carry (a host name or an IP
  // literal); empty: the relay URL's host.
  std::string ServerName;
};

// A TLS 1.3 client configuration. With `ca_pem`, its PEM certificates are
// the only roots ("relay CA file contains no usable certificate" when it
// holds none); without, the system's trust store is used. Configurations
// with the same roots (the same PEM bytes, or the system store unchanged
// on disk) share one context.
base::Result<TLSConfig> NewTLSConfig(const std::optional<std::string>& ca_pem, std::string server_name);

}  // namespace brantel::transport::wss
