// Package-private parts of netio: the hook by which an OpenSSL callback
// decides the error a TLS handshake fails with.
// Used by the package's sources and tests only.
#pragma once

#include <openssl/ssl.h>

#include "internal/netio/tls.h"

namespace brantel::netio {

// From inside an OpenSSL callback run during a handshake (verify callback,
// ALPN selection...): records the error the handshake should fail with.
void SetTlsError(SSL* ssl, Error err);

}  // namespace brantel::netio
