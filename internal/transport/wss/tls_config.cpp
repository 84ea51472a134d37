#include "internal/transport/wss/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/netio/tls.h"

namespace brantel::transport::wss {

base::Result<TLSConfig> NewTLSConfig(const std::optional<std::string>& ca_pem, std::string server_name) {
  auto ctx = netio::NewTlsContext(/*server=*/false);
  if (!ctx) return base::Fail(ctx.error());
  if (ca_pem) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return base::Fail("tls: out of memory");
    BIO* bio = BIO_new_mem_buf(ca_pem->data(), static_cast<int>(ca_pem->size()));
    int added = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!cert) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      return base::Fail("relay CA file contains no usable certificate");
    }
    SSL_CTX_set_cert_store(ctx->get(), store);  // takes ownership
  } else if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: cannot load the system trust store");
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return TLSConfig{std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free), std::move(server_name)};
}

}  // namespace brantel::transport::wss
