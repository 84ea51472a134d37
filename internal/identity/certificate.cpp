#include "internal/identity/certificate_internal.h"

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
#include <mutex>
#include <unordered_map>

#include "internal/base/crypto.h"
#include "internal/base/openssl_error.h"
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

base::Result<PKey> Ed25519Private(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return base::Fail("ed25519: bad private key length");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Fail(base::OpenSSLFirstError("ed25519: load private key"));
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
    return base::Fail(base::OpenSSLFirstError("x509: add name entry"));
  return base::Ok();
}

base::Status AddConfExtension(X509* x, int nid, const char* value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail(base::OpenSSLFirstError("x509: add extension"));
  return base::Ok();
}

base::Status AddDNSNames(X509* x, const std::vector<std::string>& dns_names) {
  if (dns_names.empty()) return base::Ok();
  GeneralNames names(GENERAL_NAMES_new());
  if (!names) return base::Fail(base::OpenSSLFirstError("x509: subject alternative name"));
  for (const std::string& dns : dns_names) {
    for (unsigned char c : dns)
      if (c >= 0x80) return base::Fail(fmt::format("x509: {} cannot be encoded as an IA5String", base::Quote(dns)));
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return base::Fail(base::OpenSSLFirstError("x509: subject alternative name"));
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return base::Fail(base::OpenSSLFirstError("x509: subject alternative name"));
    }
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1)
    return base::Fail(base::OpenSSLFirstError("x509: subject alternative name"));
  return base::Ok();
}

base::Status AddCoreDigest(X509* x, std::span<const uint8_t> digest) {
  Asn1Obj oid(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  Asn1Octets value(ASN1_OCTET_STRING_new());
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), digest.data(), static_cast<int>(digest.size())) != 1)
    return base::Fail(base::OpenSSLFirstError("x509: core digest extension"));
  Extension ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail(base::OpenSSLFirstError("x509: core digest extension"));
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

// The 32 raw bytes of an Ed25519 key, or nothing.
Bytes rawEd25519Key(const EVP_PKEY* key) {
  Bytes raw(32);
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) raw.clear();
  ERR_clear_error();
  return raw;
}

}  // namespace

base::Result<Bytes> SecureRandomBytes(size_t n) {
  Bytes b(n);
  if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    return base::Fail(base::OpenSSLFirstError("secure random source failed"));
  return b;
}

base::Result<std::array<uint8_t, 32>> Ed25519PublicFromSeed(std::span<const uint8_t> seed) {
  auto key = Ed25519Private(seed);
  if (!key) return base::Fail(key.error());
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &len) != 1 || len != pub.size())
    return base::Fail(base::OpenSSLFirstError("ed25519: public key"));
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
    return base::Fail(base::OpenSSLFirstError("ed25519: sign"));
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
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Fail(base::OpenSSLFirstError("x509: new certificate"));

  // Serial: the 16 random bytes as an unsigned big-endian integer, never 0.
  BigNum serial(BN_bin2bn(f.serial.data(), static_cast<int>(f.serial.size()), nullptr));
  if (!serial || (BN_is_zero(serial.get()) && BN_one(serial.get()) != 1))
    return base::Fail(base::OpenSSLFirstError("x509: serial number"));
  Asn1Int serial_asn1(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serial_asn1 || X509_set_serialNumber(x.get(), serial_asn1.get()) != 1)
    return base::Fail(base::OpenSSLFirstError("x509: serial number"));

  X509_NAME* name = X509_get_subject_name(x.get());
  if (auto st = AddNameEntry(name, NID_organizationName, "Brantel endpoint"); !st) return base::Fail(st.error());
  if (!f.common_name.empty())
    if (auto st = AddNameEntry(name, NID_commonName, f.common_name); !st) return base::Fail(st.error());
  if (X509_set_issuer_name(x.get(), name) != 1) return base::Fail(base::OpenSSLFirstError("x509: issuer"));

  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(f.not_before_unix)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(f.not_after_unix)))
    return base::Fail(base::OpenSSLFirstError("x509: validity"));
  if (X509_set_pubkey(x.get(), key->get()) != 1) return base::Fail(base::OpenSSLFirstError("x509: public key"));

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
  if (X509_sign(x.get(), key->get(), nullptr) <= 0) return base::Fail(base::OpenSSLFirstError("x509: sign"));
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return base::Fail(base::OpenSSLFirstError("x509: encode"));
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  if (i2d_X509(x.get(), &p) != n) return base::Fail(base::OpenSSLFirstError("x509: encode"));
  return der;
}

CertificateCheck CheckEndpointCertificateThroughX509(std::span<const uint8_t> der) {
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
    // libcrypto's verification takes keys of small order, under which a
    // trivial signature holds for any message: such a key signs nothing.
    const bool ed25519 = pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519;
    if (pub == nullptr || (ed25519 && !Ed25519KeyIsValid(rawEd25519Key(pub))) || X509_verify(x.get(), pub) != 1)
      out.self_signed =
          base::Fail(ed25519 ? "x509: Ed25519 verification failure" : "x509: signature verification failure");
    ERR_clear_error();
  }

  if (EVP_PKEY* pub = X509_get0_pubkey(x.get()); pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519) {
    out.cert.public_key = rawEd25519Key(pub);
    out.cert.ed25519_key = out.cert.public_key.size() == 32;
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

namespace {

// --- The endpoint certificate as Generate writes it -------------------------
//
// Parsing a certificate through d2i_X509 makes OpenSSL 3.0 decode its
// public key with a decoder chain built anew for each certificate, behind
// the library's global locks: about as costly as the signature check
// itself, and it does not spread over threads. Every certificate of this
// system has one fixed shape, so that shape is recognised first: its
// framing in strict DER, every part that carries content (serial, names,
// times, extensions) read by OpenSSL's own decoders, and the signature
// verified over the TBS bytes by libsodium, which needs no shared state.
// The shape is accepted only when every check of the general path would
// pass with the same findings; anything else, every failure included, is
// judged by that path, so what is refused and its error text do not depend
// on this one.

// One DER element: its whole encoding and its contents.
struct Element {
  std::span<const uint8_t> whole, content;
};

// Takes the next element of `in` if its tag is `tag` and its length is
// definite, minimal and within `in`.
std::optional<Element> take(std::span<const uint8_t>& in, uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t len = in[1], header = 2;
  if (len >= 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n || in[2] == 0) return std::nullopt;  // indefinite, huge or padded
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;  // the short form was required
    header = 2 + n;
  }
  if (in.size() - header < len) return std::nullopt;
  Element e{in.first(header + len), in.subspan(header, len)};
  in = in.subspan(header + len);
  return e;
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// AlgorithmIdentifier { id-Ed25519 } without parameters (RFC 8410).
constexpr uint8_t kEd25519Algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
// version [0] EXPLICIT INTEGER 2 (v3).
constexpr uint8_t kVersion3[] = {0x02, 0x01, 0x02};

// Runs an OpenSSL d2i over exactly `bytes`: the object when it decodes all
// of them and nothing more.
template <class T, T* (*D2I)(T**, const unsigned char**, long), void (*Free)(T*)>
std::unique_ptr<T, Deleter<T, Free>> decodeAll(std::span<const uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  std::unique_ptr<T, Deleter<T, Free>> v(D2I(nullptr, &p, static_cast<long>(bytes.size())));
  if (v && p != bytes.data() + bytes.size()) v.reset();
  return v;
}

using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
void freeExtensions(X509_EXTENSIONS* e) { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }
using Extensions = std::unique_ptr<X509_EXTENSIONS, Deleter<X509_EXTENSIONS, freeExtensions>>;
using Usages = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;

X509_EXTENSIONS* d2iExtensions(X509_EXTENSIONS** a, const unsigned char** in, long len) {
  return d2i_X509_EXTENSIONS(a, in, len);
}

}  // namespace

std::optional<CertificateCheck> CheckGeneratedShape(std::span<const uint8_t> der) {
  std::span<const uint8_t> rest = der;
  auto cert = take(rest, 0x30);
  if (!cert || !rest.empty()) return std::nullopt;
  std::span<const uint8_t> c = cert->content;
  auto tbs = take(c, 0x30);
  auto sig_alg = take(c, 0x30);
  auto sig = take(c, 0x03);
  if (!tbs || !sig_alg || !sig || !c.empty() || !same(sig_alg->whole, kEd25519Algorithm) ||
      sig->content.size() != 1 + 64 || sig->content[0] != 0)
    return std::nullopt;

  std::span<const uint8_t> t = tbs->content;
  auto version = take(t, 0xa0);
  auto serial = take(t, 0x02);
  auto tbs_alg = take(t, 0x30);
  auto issuer = take(t, 0x30);
  auto validity = take(t, 0x30);
  auto subject = take(t, 0x30);
  auto spki = take(t, 0x30);
  auto exts = take(t, 0xa3);
  if (!version || !serial || !tbs_alg || !issuer || !validity || !subject || !spki || !exts || !t.empty() ||
      !same(version->content, kVersion3) || !same(tbs_alg->whole, kEd25519Algorithm))
    return std::nullopt;
  // A non-negative serial in its minimal form, which OpenSSL reads too.
  const auto s = serial->content;
  if (s.empty() || s.size() > 21 || (s[0] & 0x80) != 0 || (s.size() > 1 && s[0] == 0 && (s[1] & 0x80) == 0) ||
      !decodeAll<ASN1_INTEGER, d2i_ASN1_INTEGER, ASN1_INTEGER_free>(serial->whole))
    return std::nullopt;
  Name issuer_name = decodeAll<X509_NAME, d2i_X509_NAME, X509_NAME_free>(issuer->whole);
  Name subject_name = decodeAll<X509_NAME, d2i_X509_NAME, X509_NAME_free>(subject->whole);
  if (!issuer_name || !subject_name) return std::nullopt;
  std::span<const uint8_t> v = validity->content;
  for (int i = 0; i < 2; ++i) {
    auto when = !v.empty() && v[0] == V_ASN1_GENERALIZEDTIME ? take(v, V_ASN1_GENERALIZEDTIME) : take(v, V_ASN1_UTCTIME);
    if (!when || !decodeAll<ASN1_TIME, d2i_ASN1_TIME, ASN1_TIME_free>(when->whole)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;

  std::span<const uint8_t> k = spki->content;
  auto key_alg = take(k, 0x30);
  auto key = take(k, 0x03);
  if (!key_alg || !key || !k.empty() || !same(key_alg->whole, kEd25519Algorithm) ||
      key->content.size() != 1 + 32 || key->content[0] != 0)
    return std::nullopt;
  const auto public_key = key->content.subspan<1, 32>();

  std::span<const uint8_t> e = exts->content;
  auto list = take(e, 0x30);
  if (!list || !e.empty()) return std::nullopt;
  Extensions extensions = decodeAll<X509_EXTENSIONS, d2iExtensions, freeExtensions>(list->whole);
  if (!extensions) return std::nullopt;

  CertificateCheck out;
  Asn1Obj core_oid(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  if (!core_oid) return std::nullopt;
  bool basic_ca = false, cert_sign = false;
  const int count = sk_X509_EXTENSION_num(extensions.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions.get(), i);
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(ext);
    for (int j = i + 1; j < count; ++j)
      if (OBJ_cmp(oid, X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions.get(), j))) == 0)
        return std::nullopt;
    // Only the extensions the writer puts in, each of which OpenSSL must
    // decode, as it does when it looks a certificate over; and none of the
    // values it marks invalid (a path length, an empty key usage).
    switch (OBJ_obj2nid(oid)) {
      case NID_basic_constraints: {
        BasicConstraints bc(static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext)));
        if (!bc || !bc->ca || bc->pathlen != nullptr) return std::nullopt;
        basic_ca = true;
        break;
      }
      case NID_key_usage: {
        BitString ku(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(ext)));
        if (!ku || !ASN1_BIT_STRING_get_bit(ku.get(), 5)) return std::nullopt;
        cert_sign = true;
        break;
      }
      case NID_ext_key_usage: {
        Usages usages(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext)));
        if (!usages) return std::nullopt;
        break;
      }
      case NID_subject_alt_name: {
        GeneralNames names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
        if (!names) return std::nullopt;
        for (int n = 0; n < sk_GENERAL_NAME_num(names.get()); ++n) {
          const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), n);
          if (gn->type == GEN_DNS)
            out.cert.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                            static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
        }
        break;
      }
      default: {
        if (OBJ_cmp(oid, core_oid.get()) != 0) return std::nullopt;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        out.cert.has_core_digest = true;
        out.cert.core_digest.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
      }
    }
  }
  if (!basic_ca || !cert_sign) return std::nullopt;

  if (!base::Ed25519VerifyStrict(public_key, tbs->whole, sig->content.subspan(1)) || !Ed25519KeyIsValid(public_key))
    return std::nullopt;

  out.cert.ed25519_key = true;
  out.cert.public_key.assign(public_key.begin(), public_key.end());
  for (int i = X509_NAME_get_index_by_NID(subject_name.get(), NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject_name.get(), NID_commonName, i))
    out.cert.common_name = AsUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject_name.get(), i)));
  ERR_clear_error();
  return out;
}

namespace {

CertificateCheck checkUncached(std::span<const uint8_t> der) {
  if (auto fast = CheckGeneratedShape(der)) return std::move(*fast);
  ERR_clear_error();
  return CheckEndpointCertificateThroughX509(der);
}

}  // namespace

CertificateCheck CheckEndpointCertificateUncached(std::span<const uint8_t> der) { return checkUncached(der); }

namespace {

// The certificate check is a pure function of the DER bytes (no clock), and
// a process checks the same certificates again and again: its own and every
// paired peer's at each load of the state, at every proof and for every TLS
// configuration. Each distinct DER is parsed and verified once; the results
// are kept by their exact bytes, for more certificates than a full state
// holds, and the oldest is dropped beyond that bound. The same holds for the
// Ed25519 key check, which every bundle validation makes.
template <typename Result>
class KeptResults {
 public:
  std::optional<Result> find(const std::string& input) {
    std::lock_guard lock(mu_);
    if (auto it = results_.find(input); it != results_.end()) return it->second;
    return std::nullopt;
  }
  void keep(std::string input, const Result& result) {
    std::lock_guard lock(mu_);
    if (results_.contains(input)) return;  // another thread checked it meanwhile
    if (order_.size() == kCheckedCertificatesKept) {
      results_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(input);
    results_.emplace(std::move(input), result);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Result> results_;
  std::deque<std::string> order_;  // oldest first
};

KeptResults<CertificateCheck>& checked() {
  static auto* c = new KeptResults<CertificateCheck>();  // never destroyed: used until exit
  return *c;
}

KeptResults<bool>& checkedKeys() {
  static auto* c = new KeptResults<bool>();  // never destroyed: used until exit
  return *c;
}

std::string keyOf(std::span<const uint8_t> der) { return {reinterpret_cast<const char*>(der.data()), der.size()}; }

}  // namespace

CertificateCheck CheckEndpointCertificate(std::span<const uint8_t> der) {
  std::string key = keyOf(der);
  if (auto found = checked().find(key)) return std::move(*found);
  CertificateCheck result = checkUncached(der);
  checked().keep(std::move(key), result);
  return result;
}

bool Ed25519KeyIsValid(std::span<const uint8_t> public_key) {
  if (public_key.size() != 32) return false;
  std::string key = keyOf(public_key);
  if (auto found = checkedKeys().find(key)) return *found;
  const bool valid = base::Ed25519PublicKeyIsValid(public_key.first<32>());
  checkedKeys().keep(std::move(key), valid);
  return valid;
}

}  // namespace brantel::identity::internal
