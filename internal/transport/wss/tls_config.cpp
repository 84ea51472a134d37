#include "internal/transport/wss/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/netio/tls.h"

namespace brantel::transport::wss {

namespace {

// The contexts built so far, by the roots they trust. Every dial of a
// command, and every pooled parent of the broker, would otherwise build
// (and keep, for as long as its connection lives) a context of its own:
// the system's trust store alone is close to a MiB and tens of
// milliseconds to load. The server name is checked per connection, so it
// has no part in the key. A few are kept; a connection keeps its own
// context alive after it is dropped here.
constexpr size_t kKeptContexts = 8;

struct ContextCache {
  std::mutex mu;
  std::deque<std::pair<std::string, std::shared_ptr<SSL_CTX>>> kept;  // most recent first
};

ContextCache& Contexts() {
  static ContextCache* cache = new ContextCache();  // never destroyed: used until exit
  return *cache;
}

std::string Digest(std::string_view bytes) {
  const base::Sha256Digest md = base::Sha256(bytes);
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

// What the system's trust store is made of at this moment: the locations
// (as the environment may move them) and the identity, size and times of
// each, so that a store changed on disk is loaded again by the next dial.
std::string SystemStoreKey() {
  std::string key = "system";
  auto add = [&key](const char* env, const char* fallback, bool list) {
    const char* set = std::getenv(env);
    const std::string where = set ? set : fallback;
    key.append(1, '\0').append(where);
    size_t start = 0;
    for (;;) {
      const size_t end = list ? where.find(':', start) : std::string::npos;
      const std::string path = where.substr(start, end == std::string::npos ? std::string::npos : end - start);
      struct stat st {};
      if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        key.append(1, '\0')
            .append(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                    ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  };
  add(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false);
  add(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true);
  return key;
}

// OpenSSL decodes a certificate's extensions (key identifiers, basic
// constraints, key usage) into the certificate the first time a
// verification uses it, under the certificate's lock; later verifications
// skip that lock after an atomic check. Decoded here, while the context is
// still ours alone, every root is complete before it is shared, and the
// handshakes of the connections that share it only read the roots: the
// first handshakes no longer write into certificates that others read,
// which ThreadSanitizer (blind to the atomics of an uninstrumented
// libcrypto) reported as a race. Roots the system store's directory adds
// later, one lookup at a time, are decoded by their first verification.
void DecodeRoots(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      (void)X509_check_purpose(cert, -1, 0);  // -1: decodes and caches, checks nothing
    }
  }
  ERR_clear_error();  // a root that does not decode is refused where it is used
}

base::Result<std::shared_ptr<SSL_CTX>> BuildContext(const std::optional<std::string>& ca_pem) {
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
  DecodeRoots(SSL_CTX_get_cert_store(ctx->get()));
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
}

}  // namespace

base::Result<TLSConfig> NewTLSConfig(const std::optional<std::string>& ca_pem, std::string server_name) {
  std::string key = ca_pem ? Digest(*ca_pem) : SystemStoreKey();
  if (key.empty()) {
    // No digest of the roots: a context of its own, shared with none.
    auto ctx = BuildContext(ca_pem);
    if (!ctx) return base::Fail(ctx.error());
    return TLSConfig{std::move(*ctx), std::move(server_name)};
  }
  if (ca_pem) key.insert(0, std::string("roots") + '\0');
  ContextCache& cache = Contexts();
  {
    std::lock_guard lk(cache.mu);
    auto it = std::find_if(cache.kept.begin(), cache.kept.end(), [&](const auto& e) { return e.first == key; });
    if (it != cache.kept.end()) {
      auto hit = std::move(*it);
      cache.kept.erase(it);
      cache.kept.push_front(hit);
      return TLSConfig{std::move(hit.second), std::move(server_name)};
    }
  }
  // Built outside the lock: loading a store takes a while. Two dials that
  // race here both build one; the later one is kept.
  auto ctx = BuildContext(ca_pem);
  if (!ctx) return base::Fail(ctx.error());
  {
    std::lock_guard lk(cache.mu);
    std::erase_if(cache.kept, [&](const auto& e) { return e.first == key; });
    cache.kept.emplace_front(std::move(key), *ctx);
    if (cache.kept.size() > kKeptContexts) cache.kept.pop_back();
  }
  return TLSConfig{std::move(*ctx), std::move(server_name)};
}

}  // namespace brantel::transport::wss
