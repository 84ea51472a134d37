// The end-to-end TLS 1.3 client profile with which the Admin speaks to one
// paired Agent, whatever carries the bytes.
//
// Trust is pinned: the only root is the paired Agent's own self-signed
// endpoint certificate, the Admin presents its own endpoint certificate, the
// only key exchange group is X25519MLKEM768, the only application protocol
// "brantel/1", and no session ticket is ever used. After every handshake a
// verification callback re-checks the negotiated parameters and the peer
// certificate. The handshake itself is run by the session layer.
//
// A configuration is built for one session opening; the callback reads only
// values it captured, so configurations need no lock.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/rfc3339.h"
#include "internal/identity/identity.h"
#include "internal/netio/conn.h"
#include "internal/netio/tls.h"

namespace brantel::securechannel {

using base::Error;
using base::Result;
using base::Status;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kApplicationProtocol = "brantel/1";
// The name the negotiated-parameters check reports.
inline constexpr std::string_view kConnectionProfile = "brantel-v1-x25519mlkem768-ed25519";
inline constexpr uint16_t kTLS13 = 0x0304;
inline constexpr uint16_t kX25519MLKEM768 = 4588;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A certificate to present: its DER chain (exactly one certificate here),
// the private key and the parsed leaf.
struct TlsCertificate {
  std::vector<Bytes> chain;
  base::PKey private_key;
  X509Ptr leaf;
};

// The TLS client configuration of one session opening.
struct ClientConfiguration {
  std::shared_ptr<SSL_CTX> ctx;   // version, group, certificate, roots, ALPN, no tickets
  netio::TlsOptions options;      // client role, server name and clock, the verification callback
  std::string server_name;
  std::string protocol;

  // A TLS client connection over `carrier` with this configuration; the
  // handshake runs on first use (HandshakeContext, Read or Write).
  Result<std::shared_ptr<netio::TlsConn>> Client(std::shared_ptr<netio::Conn> carrier) const;
};

// clientConfigProtocol with the system clock and "brantel/1". The form
// every caller uses, with the loaded local identity and the paired Agent's
// bundle from its pairing record.
Result<ClientConfiguration> ClientConfig(const identity::Bundle& local, const identity::Secrets& secrets,
                                         const identity::Bundle& peer);

// Builds the configuration with `clock` (nullptr: the system's; it must
// outlive the configuration) as the time of every validity check; the
// first failure ends it. Errors, in order:
//   "TLS client must be an admin connecting to an agent"
//   "TLS identities must share a namespace" (byte for byte)
//   "invalid paired TLS identity: %w" (peer structure, no validity check)
//   the errors of localCertificate and peerPool, as they are.
// The handshake later fails with the callback's errors (verifyConnection).
Result<ClientConfiguration> clientConfigProtocol(const base::WallClock* clock, std::string_view protocol,
                                                 const identity::Bundle& local, const identity::Secrets& secrets,
                                                 const identity::Bundle& peer);

// The parsed X.509 certificate of DER bytes (the whole input). Error:
// "x509: malformed certificate".
Result<X509Ptr> ParseCertificate(std::span<const uint8_t> der);

}  // namespace brantel::securechannel
