#include "internal/identity/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace brantel::identity::internal {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using base::PKey;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1Obj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Asn1Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BasicConstraints = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;

// The OpenSSL error queue is per thread: take its first entry as the text of
// a failure and leave the queue empty.
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Error(std::move(text));
}

base::Result<PKey> Ed25519Private(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Fail(OpenSSLError("ed25519: load private key"));
  return key;
}

// PrintableString when every character allows it, else UTF8String, as the
// usual X.509 writers choose.
int StringType(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

base::Status AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  if (!base::ValidUTF8(value)) return base::Fail("x509: name is not valid UTF-8");
  if (X509_NAME_add_entry_by_NID(name, nid, StringType(value), reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return base::Fail(OpenSSLError("x509: add name entry"));
  return base::Ok();
}

base::Status AddConfExtension(X509* x, int nid, const char* value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail(OpenSSLError("x509: add extension"));
  return base::Ok();
}

base::Status AddDNSNames(X509* x, const std::vector<std::string>& dns_names) {
  if (dns_names.empty()) return base::Ok();
  GeneralNames names(GENERAL_NAMES_new());
  if (!names) return base::Fail(OpenSSLError("x509: subject alternative name"));
  for (const std::string& dns : dns_names) {
    for (unsigned char c : dns)
      if (c >= 0x80) return base::Fail(fmt::format("x509: {} cannot be encoded as an IA5String", base::Quote(dns)));
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return base::Fail(OpenSSLError("x509: subject alternative name"));
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return base::Fail(OpenSSLError("x509: subject alternative name"));
    }
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1)
    return base::Fail(OpenSSLError("x509: subject alternative name"));
  return base::Ok();
}

base::Status AddCoreDigest(X509* x, std::span<const uint8_t> digest) {
  Asn1Obj oid(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  Asn1Octets value(ASN1_OCTET_STRING_new());
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), digest.data(), static_cast<int>(digest.size())) != 1)
    return base::Fail(OpenSSLError("x509: core digest extension"));
  Extension ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail(OpenSSLError("x509: core digest extension"));
  return base::Ok();
}

std::string AsUTF8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

}  // namespace

base::Result<Bytes> SecureRandomBytes(size_t n) {
  Bytes b(n);
  if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    return base::Fail(OpenSSLError("secure random source failed"));
  return b;
}

base::Result<std::array<uint8_t, 32>> Ed25519PublicFromSeed(std::span<const uint8_t> seed) {
  auto key = Ed25519Private(seed);
  if (!key) return base::Fail(key.error());
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &len) != 1 || len != pub.size())
    return base::Fail(OpenSSLError("ed25519: public key"));
  return pub;
}

base::Result<Bytes> Ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message) {
  auto key = Ed25519Private(seed);
  if (!key) return base::Fail(key.error());
  MDCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    return base::Fail(OpenSSLError("ed25519: sign"));
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MDCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

base::Result<Bytes> CreateEndpointCertificate(const CertificateFields& f, std::span<const uint8_t> seed) {
  auto key = Ed25519Private(seed);
  if (!key) return base::Fail(key.error());
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Fail(OpenSSLError("x509: new certificate"));

  // Serial: the 16 random bytes as an unsigned big-endian integer, never 0.
  BigNum serial(BN_bin2bn(f.serial.data(), static_cast<int>(f.serial.size()), nullptr));
  if (!serial || (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1))
    return base::Fail(OpenSSLError("x509: serial number"));
  Asn1Int serial_asn1(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serial_asn1 || X509_set_serialNumber(x.get(), serial_asn1.get()) != 1)
    return base::Fail(OpenSSLError("x509: serial number"));

  X509_NAME* name = X509_get_subject_name(x.get());
  if (auto st = AddNameEntry(name, NID_organizationName, "Brantel endpoint"); !st) return base::Fail(st.error());
  if (!f.common_name.empty())
    if (auto st = AddNameEntry(name, NID_commonName, f.common_name); !st) return base::Fail(st.error());
  if (X509_set_issuer_name(x.get(), name) != 1) return base::Fail(OpenSSLError("x509: issuer"));

  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(f.not_before_unix)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(f.not_after_unix)))
    return base::Fail(OpenSSLError("x509: validity"));
  if (X509_set_pubkey(x.get(), key->get()) != 1) return base::Fail(OpenSSLError("x509: public key"));

  // Fixed configuration texts only: no input reaches the config parser.
  if (f.key_usage != nullptr)
    if (auto st = AddConfExtension(x.get(), NID_key_usage, f.key_usage); !st) return base::Fail(st.error());
  if (auto st = AddConfExtension(x.get(), NID_ext_key_usage, "clientAuth,serverAuth"); !st)
    return base::Fail(st.error());
  if (f.basic_constraints != nullptr)
    if (auto st = AddConfExtension(x.get(), NID_basic_constraints, f.basic_constraints); !st)
      return base::Fail(st.error());
  if (auto st = AddDNSNames(x.get(), f.dns_names); !st) return base::Fail(st.error());
  if (f.core_digest)
    for (int i = 0; i < (f.repeat_core_digest ? 2 : 1); ++i)
      if (auto st = AddCoreDigest(x.get(), *f.core_digest); !st) return base::Fail(st.error());

  // Ed25519 signs the message itself: no digest is named.
  if (X509_sign(x.get(), key->get(), nullptr) <= 0) return base::Fail(OpenSSLError("x509: sign"));
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return base::Fail(OpenSSLError("x509: encode"));
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  if (i2d_X509(x.get(), &p) != n) return base::Fail(OpenSSLError("x509: encode"));
  return der;
}

namespace {

CertificateCheck checkUncached(std::span<const uint8_t> der) {
  CertificateCheck out;
  const unsigned char* p = der.data();
  X509Ptr x(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    ERR_clear_error();
    out.parsed = base::Fail("x509: malformed certificate");
    return out;
  }
  if (p != der.data() + der.size()) {
    out.parsed = base::Fail("x509: trailing data");
    return out;
  }
  const int count = X509_get_ext_count(x.get());
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (OBJ_cmp(X509_EXTENSION_get_object(X509_get_ext(x.get(), i)),
                  X509_EXTENSION_get_object(X509_get_ext(x.get(), j))) == 0) {
        out.parsed = base::Fail("x509: certificate contains duplicate extensions");
        return out;
      }
  // Decodes and caches the standard extensions; a malformed one makes the
  // certificate unusable.
  if ((X509_get_extension_flags(x.get()) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    out.parsed = base::Fail("x509: malformed extension");
    return out;
  }

  // Self-signature, with the constraints a signing certificate must meet.
  int crit = 0;
  BasicConstraints bc(static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr)));
  BitString ku(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, &crit, nullptr)));
  ERR_clear_error();
  const bool v3 = X509_get_version(x.get()) == X509_VERSION_3;
  bool ku_nonzero = false;
  if (ku)
    for (int bit = 0; bit < 9; ++bit) ku_nonzero = ku_nonzero || ASN1_BIT_STRING_get_bit(ku.get(), bit);
  if ((v3 && !bc) || (bc && !bc->ca) || (ku && ku_nonzero && !ASN1_BIT_STRING_get_bit(ku.get(), 5))) {
    out.self_signed = base::Fail("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  } else {
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    if (pub == nullptr || X509_verify(x.get(), pub) != 1) {
      out.self_signed = base::Fail(pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519
                                       ? "x509: Ed25519 verification failure"
                                       : "x509: signature verification failure");
    }
    ERR_clear_error();
  }

  if (EVP_PKEY* pub = X509_get0_pubkey(x.get()); pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519) {
    size_t len = 32;
    out.cert.public_key.resize(32);
    if (EVP_PKEY_get_raw_public_key(pub, out.cert.public_key.data(), &len) == 1 && len == 32)
      out.cert.ed25519_key = true;
  }
  ERR_clear_error();

  Asn1Obj oid(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  int idx = oid ? X509_get_ext_by_OBJ(x.get(), oid.get(), -1) : -1;
  if (idx >= 0) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x.get(), idx));
    out.cert.has_core_digest = true;
    out.cert.core_digest.assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
  }

  const X509_NAME* subject = X509_get_subject_name(x.get());
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    out.cert.common_name = AsUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));

  GeneralNames names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr)));
  if (names)
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type == GEN_DNS)
        out.cert.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
  ERR_clear_error();
  return out;
}

}  // namespace

namespace {

// The check is a pure function of the DER bytes (no clock), and a process
// checks the same certificates again and again: its own and every paired
// peer's at each load of the state, at every proof and for every TLS
// configuration. Each distinct DER is parsed and verified once; the results
// are kept by their exact bytes, for more certificates than a full state
// holds, and the oldest is dropped beyond that bound.
class CheckedCertificates {
 public:
  std::optional<CertificateCheck> find(const std::string& der) {
    std::lock_guard lock(mu_);
    if (auto it = results_.find(der); it != results_.end()) return it->second;
    return std::nullopt;
  }
  void keep(std::string der, const CertificateCheck& result) {
    std::lock_guard lock(mu_);
    if (results_.contains(der)) return;  // another thread checked it meanwhile
    if (order_.size() == kCheckedCertificatesKept) {
      results_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(der);
    results_.emplace(std::move(der), result);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, CertificateCheck> results_;
  std::deque<std::string> order_;  // oldest first
};

CheckedCertificates& checked() {
  static CheckedCertificates* c = new CheckedCertificates();  // never destroyed: used until exit
  return *c;
}

std::string keyOf(std::span<const uint8_t> der) { return {reinterpret_cast<const char*>(der.data()), der.size()}; }

// At most this many threads check certificates ahead, one for each
// kCertificatesPerThread certificates.
constexpr size_t kMaxCheckThreads = 4;
constexpr size_t kCertificatesPerThread = 8;

}  // namespace

CertificateCheck CheckEndpointCertificate(std::span<const uint8_t> der) {
  std::string key = keyOf(der);
  if (auto found = checked().find(key)) return std::move(*found);
  CertificateCheck result = checkUncached(der);
  checked().keep(std::move(key), result);
  return result;
}

void CheckEndpointCertificatesAhead(const std::vector<std::span<const uint8_t>>& ders) {
  std::vector<std::string> missing;
  for (std::span<const uint8_t> der : ders) {
    std::string key = keyOf(der);
    if (!checked().find(key) && std::find(missing.begin(), missing.end(), key) == missing.end())
      missing.push_back(std::move(key));
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < missing.size();) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(missing[i].data());
      checked().keep(missing[i], checkUncached(std::span(bytes, missing[i].size())));
    }
  };
  const size_t helpers = std::min<size_t>({kMaxCheckThreads - 1, missing.size() / kCertificatesPerThread,
                                           std::max(1u, std::thread::hardware_concurrency()) - 1});
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
}

}  // namespace brantel::identity::internal
