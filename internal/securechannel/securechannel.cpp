/*
 * Builds the pinned TLS 1.3 client configuration an Admin uses for its paired Agent.
 * clientConfigProtocol first checks roles, namespace and the peer's structure. It then turns the
 * local bundle and secrets into a certificate and key through localCertificate, and the peer
 * bundle into a one-certificate trust store through peerPool. Version, group, ALPN and resumption
 * settings go on a fresh SSL_CTX. Per-connection setup (server name, verification time) and the
 * post-handshake check from verifyConnection are kept as callbacks in the options, which Client
 * passes to each new TlsConn.
 */
#include "internal/securechannel/securechannel.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <utility>

#include "internal/identity/proof.h"
#include "internal/base/openssl_error.h"
#include "internal/securechannel/internal.h"

namespace brantel::securechannel {

namespace {

// A null clock means a temporary system clock, read once per call.
base::WallTime Now(const base::WallClock* clock) { return (clock ? *clock : base::SystemWallClock()).Now(); }

// Names the configuration step that failed; base::OpenSSLError adds OpenSSL's queued error to it.
Error ConfigError(std::string_view what) { return base::OpenSSLError("configure TLS client: " + std::string(what)); }

}  // namespace

Result<X509Ptr> ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  base::ClearOpenSSLErrors();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it parsed, so requiring p to reach the end rejects trailing
  // bytes: a valid certificate followed by one extra byte counts as malformed. Errors are cleared
  // before the parse so stale ones cannot leak in, and after a failure so nothing stays queued.
  if (!cert || p != der.data() + der.size()) {
    base::ClearOpenSSLErrors();
    return base::Fail("x509: malformed certificate");
  }
  return cert;
}

namespace {

// The local bundle at `now`, the secrets against it, then the certificate:
// each error as it is.
Result<TlsCertificate> localCertificate(const identity::Bundle& local, const identity::Secrets& secrets,
                                        base::WallTime now) {
  // Only the local bundle is judged at `now` here; the peer's dates are checked later, after each
  // handshake.
  if (auto st = local.Validate(now); !st) return base::Fail(st.error());
  if (auto st = identity::ValidateSecretsForBundle(local, secrets); !st) return base::Fail(st.error());
  auto leaf = ParseCertificate(local.CertificateDER);
  if (!leaf) return base::Fail(leaf.error());
  base::ClearOpenSSLErrors();
  // The Ed25519 secret is read as a 32-byte raw private key; SSL_CTX_check_private_key later
  // refuses it if it does not fit the leaf's public key.
  base::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secrets.Ed25519.data(), 32));
  if (!key) return base::Fail(base::OpenSSLError("load Ed25519 private key"));
  TlsCertificate cert;
  cert.chain.push_back(local.CertificateDER);
  cert.private_key = std::move(key);
  cert.leaf = std::move(*leaf);
  return cert;
}

// A pool holding only the peer's certificate (never the system store).
Result<X509StorePtr> peerPool(const identity::Bundle& peer) {
  auto cert = ParseCertificate(peer.CertificateDER);
  if (!cert) return base::Fail(cert.error());
  // The peer's self-signed certificate is the sole anchor, so chain verification succeeds only
  // when the server presents that same certificate; any other fails as self-signed.
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), cert->get()) != 1)
    return base::Fail(base::OpenSSLError("build certificate pool"));
  return store;
}

}  // namespace

std::function<Status(const netio::ConnectionState&)> verifyConnection(std::string protocol, identity::Bundle peer,
                                                                      const base::WallClock* clock) {
  // Everything is captured by value except the clock, which must outlive the callback. Checks run
  // in a fixed order: negotiated profile, then certificate identity, then dates, so the first
  // failing kind is the one reported.
  return [protocol = std::move(protocol), peer = std::move(peer), clock](const netio::ConnectionState& state) -> Status {
    if (state.version != kTLS13 || state.group != kX25519MLKEM768 || state.negotiated_protocol != protocol ||
        !state.negotiated_protocol_is_mutual)
      return base::Fail("connection does not meet required profile " + std::string(kConnectionProfile));
    // The server must send exactly one certificate, byte-equal to the paired DER; an empty list
    // fails here, and so does the right certificate sent twice.
    if (state.peer_certificates.size() != 1 || state.peer_certificates[0] != peer.CertificateDER)
      return base::Fail("peer certificate does not match paired identity");
    // Dates are judged at each handshake, so a pairing that expires after configuration is still
    // refused.
    if (auto st = peer.Validate(Now(clock)); !st) return base::Fail(base::Wrap("paired identity is invalid", st.error()));
    return base::Ok();
  };
}

Result<ClientConfiguration> clientConfigProtocol(const base::WallClock* clock, std::string_view protocol,
                                                 const identity::Bundle& local, const identity::Secrets& secrets,
                                                 const identity::Bundle& peer) {
  // Roles come before the namespace, so a role mix-up is reported even when namespaces also
  // differ.
  if (peer.Role != identity::kRoleAgent || local.Role != identity::kRoleAdmin)
    return base::Fail("TLS client must be an admin connecting to an agent");
  if (peer.Namespace != local.Namespace) return base::Fail("TLS identities must share a namespace");
  // std::nullopt checks structure only, so an expired peer still gets a configuration; its dates
  // are enforced later by chain verification and verifyConnection.
  if (auto st = peer.Validate(std::nullopt); !st) return base::Fail(base::Wrap("invalid paired TLS identity", st.error()));
  auto cert = localCertificate(local, secrets, Now(clock));
  if (!cert) return base::Fail(cert.error());
  auto pool = peerPool(peer);
  if (!pool) return base::Fail(pool.error());
  if (protocol.empty() || protocol.size() > 255) return base::Fail("invalid TLS application protocol");

  // A shared_ptr with SSL_CTX_free lets copies of the configuration share one context, which is
  // freed with the last copy.
  auto made = netio::NewTlsContext(false);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<SSL_CTX> ctx(made->release(), SSL_CTX_free);
  SSL_CTX* c = ctx.get();
  base::ClearOpenSSLErrors();
  // Setting both bounds to TLS 1.3 leaves no other version to negotiate.
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return base::Fail(ConfigError("protocol version"));
  // Only the hybrid group is offered, so a server without it cannot finish the handshake.
  if (SSL_CTX_set1_groups_list(c, "X25519MLKEM768") != 1) return base::Fail(ConfigError("key exchange group"));
  if (SSL_CTX_use_certificate(c, cert->leaf.get()) != 1 || SSL_CTX_use_PrivateKey(c, cert->private_key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return base::Fail(ConfigError("client certificate"));
  SSL_CTX_set_cert_store(c, pool->release());  // the context owns the pool from here on
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format prefixes each name with one length byte, hence the 1..255 limit above:
  // "brantel/1" becomes byte 9 followed by its 9 characters, 10 bytes in all.
  std::string alpn(1, static_cast<char>(protocol.size()));
  alpn += protocol;
  // Unlike most OpenSSL setters, SSL_CTX_set_alpn_protos returns 0 on success.
  if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size())) != 0)
    return base::Fail(ConfigError("application protocol"));
  // With no tickets and no session cache, every connection runs a full handshake with certificate
  // verification.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);

  ClientConfiguration config;
  config.ctx = ctx;
  config.server_name = identity::EndpointServerName(peer);
  config.protocol = std::string(protocol);
  config.options.role = netio::TlsRole::kClient;
  // Runs once per SSL object. It sets SNI, and SSL_set1_host makes chain verification also require
  // the certificate to match that name.
  config.options.configure = [name = config.server_name, clock](SSL* ssl) -> Status {
    base::ClearOpenSSLErrors();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      return base::Fail(ConfigError("server name"));
    if (clock) {
      // Chain verification judges validity at the configured clock's time.
      auto t = std::chrono::system_clock::to_time_t(clock->Now());
      X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), t);
    }
    return base::Ok();
  };
  // Passes config.protocol, a std::string, so the callback owns its copy rather than viewing the
  // caller's string_view.
  config.options.verify_connection = verifyConnection(config.protocol, peer, clock);
  return config;
}

Result<ClientConfiguration> ClientConfig(const identity::Bundle& local, const identity::Secrets& secrets,
                                         const identity::Bundle& peer) {
  return clientConfigProtocol(nullptr, kApplicationProtocol, local, secrets, peer);
}

// Each call makes a new connection on the shared context, carrying the configure and verify
// callbacks from options.
Result<std::shared_ptr<netio::TlsConn>> ClientConfiguration::Client(std::shared_ptr<netio::Conn> carrier) const {
  return netio::TlsConn::New(ctx.get(), std::move(carrier), options);
}

}  // namespace brantel::securechannel
