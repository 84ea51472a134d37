// The two roads of the endpoint certificate check must agree on every
// input: what is accepted, what is found in it, and the error texts.
#include "internal/identity/certificate_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/identity/identity_testing.h"
#include "internal/identity/internal.h"

namespace brantel::identity::internal {
namespace {

using identity::testing::Certify;
using identity::testing::MustGenerate;

// --- A little DER, enough to take a certificate apart and put it back ------

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The elements of a constructed value's content (well-formed input only).
std::vector<Bytes> Children(const Bytes& content) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < content.size();) {
    size_t len = content[i + 1], header = 2;
    if (len >= 0x80) {
      const size_t n = len & 0x7f;
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | content[i + 2 + k];
      header = 2 + n;
    }
    out.emplace_back(content.begin() + static_cast<long>(i), content.begin() + static_cast<long>(i + header + len));
    i += header + len;
  }
  return out;
}

// The element with its length in the three-byte form, one byte longer than
// DER allows for it.
Bytes LongerForm(uint8_t tag, const Bytes& content) {
  Bytes out(5 + content.size());
  out[0] = tag;
  out[1] = 0x83;
  out[3] = static_cast<uint8_t>(content.size() >> 8);
  out[4] = static_cast<uint8_t>(content.size());
  std::copy(content.begin(), content.end(), out.begin() + 5);
  return out;
}

Bytes ContentOf(const Bytes& element) {
  size_t header = 2;
  if (element[1] >= 0x80) header += element[1] & 0x7f;
  return Bytes(element.begin() + static_cast<long>(header), element.end());
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate as its three parts, the TBS as its elements.
struct Cert {
  std::vector<Bytes> tbs;  // version, serial, algorithm, issuer, validity, subject, key, extensions
  Bytes algorithm;
  Bytes signature;  // the BIT STRING element

  static Cert Of(const Bytes& der) {
    auto top = Children(ContentOf(der));
    return Cert{Children(ContentOf(top[0])), top[1], top[2]};
  }
  Bytes Tbs() const { return Tlv(0x30, Concat(tbs)); }
  Bytes Der() const { return Tlv(0x30, Concat({Tbs(), algorithm, signature})); }
  // Signs the TBS as it now stands with `seed`.
  Cert& Resign(std::span<const uint8_t> seed) {
    auto sig = Ed25519Sign(seed, Tbs());
    Bytes bits{0x00};
    bits.insert(bits.end(), sig->begin(), sig->end());
    signature = Tlv(0x03, bits);
    return *this;
  }
  // The extensions, and putting them back.
  std::vector<Bytes> Extensions() const { return Children(ContentOf(ContentOf(tbs[7]))); }
  void SetExtensions(const std::vector<Bytes>& exts) { tbs[7] = Tlv(0xa3, Tlv(0x30, Concat(exts))); }
};

constexpr size_t kVersion = 0, kSerial = 1, kAlgorithm = 2, kSubject = 5, kKey = 6;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const Bytes kEd25519 = Hex("300506032b6570");
const Bytes kEd448 = Hex("300506032b6571");
const Bytes kEd25519WithNull = Hex("300706032b65700500");

std::string Text(const base::Status& s) { return s ? "ok" : s.error().Text(); }

// Both roads on `der`: the same verdicts and texts, the same findings, and
// the shape's road taken exactly when `shape` says so.
void ExpectSameOnBothRoads(const Bytes& der, bool shape) {
  const CertificateCheck general = CheckEndpointCertificateThroughX509(der);
  const std::optional<CertificateCheck> fast = CheckGeneratedShape(der);
  const CertificateCheck used = CheckEndpointCertificateUncached(der);
  EXPECT_EQ(fast.has_value(), shape) << "general road: " << Text(general.parsed) << " / " << Text(general.self_signed);
  EXPECT_EQ(Text(used.parsed), Text(general.parsed));
  EXPECT_EQ(Text(used.self_signed), Text(general.self_signed));
  auto sameFindings = [&](const CertificateCheck& c) {
    if (!general.parsed) return;  // nothing is found in what does not parse
    EXPECT_EQ(c.cert.ed25519_key, general.cert.ed25519_key);
    EXPECT_EQ(c.cert.public_key, general.cert.public_key);
    EXPECT_EQ(c.cert.has_core_digest, general.cert.has_core_digest);
    EXPECT_EQ(c.cert.core_digest, general.cert.core_digest);
    EXPECT_EQ(c.cert.common_name, general.cert.common_name);
    EXPECT_EQ(c.cert.dns_names, general.cert.dns_names);
  };
  sameFindings(used);
  if (fast) {
    EXPECT_EQ(Text(general.parsed), "ok");
    EXPECT_EQ(Text(general.self_signed), "ok");
    sameFindings(*fast);
  }
}

class CertificateRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_ = new Generated(MustGenerate("alice", "agent")); }
  static std::span<const uint8_t> Seed() { return std::span(g_->secrets.Ed25519).first(32); }
  static Bytes Written(const std::function<void(CertificateFields&)>& edit = {}) {
    return Certify(g_->bundle, g_->secrets, edit);
  }
  static Cert Parts() { return Cert::Of(g_->bundle.CertificateDER); }
  static inline Generated* g_ = nullptr;
};

TEST_F(CertificateRoads, AgreeOnWrittenAndAlteredCertificates) {
  using Make = std::function<Bytes()>;
  struct Case {
    const char* name;
    Make make;
    bool shape;  // whether the shape's road accepts it
  };
  const Bytes valid = g_->bundle.CertificateDER;
  auto resigned = [](const std::function<void(Cert&)>& edit) {
    return [edit] {
      Cert c = Parts();
      edit(c);
      return c.Resign(Seed()).Der();
    };
  };
  auto withExtension = [](size_t index, const std::function<Bytes(const Bytes&)>& edit) {
    return [index, edit](Cert& c) {
      auto exts = c.Extensions();
      exts[index] = edit(exts[index]);
      c.SetExtensions(exts);
    };
  };
  // The extensions as written: key usage, extended key usage, basic
  // constraints, subject alternative name, core digest.
  constexpr size_t kKeyUsage = 0, kBasicConstraints = 2, kCoreDigest = 4;
  const Case cases[] = {
      {"as Generate writes it", [&] { return valid; }, true},
      {"re-signed unchanged", resigned([](Cert&) {}), true},
      {"other common name and core digest", [] { return Written([](auto& f) { f.common_name = "bob"; f.core_digest->at(0) ^= 1; }); }, true},
      {"UTF-8 common name", [] { return Written([](auto& f) { f.common_name = "\xc3\xa5lice"; }); }, true},
      {"no common name", [] { return Written([](auto& f) { f.common_name.clear(); }); }, true},
      {"two DNS names", [] { return Written([](auto& f) { f.dns_names.push_back("x.example"); }); }, true},
      {"no DNS name", [] { return Written([](auto& f) { f.dns_names.clear(); }); }, true},
      {"no core digest", [] { return Written([](auto& f) { f.core_digest.reset(); }); }, true},
      {"short core digest", [] { return Written([](auto& f) { f.core_digest->pop_back(); }); }, true},
      {"all-zero serial written as 1", [] { return Written([](auto& f) { f.serial.fill(0); }); }, true},
      {"core digest twice", [] { return Written([](auto& f) { f.repeat_core_digest = true; }); }, false},
      {"no basic constraints", [] { return Written([](auto& f) { f.basic_constraints = nullptr; }); }, false},
      {"not a CA", [] { return Written([](auto& f) { f.basic_constraints = "critical,CA:FALSE"; }); }, false},
      {"path length", [] { return Written([](auto& f) { f.basic_constraints = "critical,CA:TRUE,pathlen:0"; }); }, false},
      {"no key usage", [] { return Written([](auto& f) { f.key_usage = nullptr; }); }, false},
      {"key usage without certificate signing", [] { return Written([](auto& f) { f.key_usage = "critical,digitalSignature"; }); }, false},
      {"signature bit flipped", [&] { Bytes d = valid; d.back() ^= 0x01; return d; }, false},
      {"TBS byte flipped, not re-signed", [&] { Cert c = Parts(); c.tbs[kSubject].back() ^= 0x01; return c.Der(); }, false},
      {"trailing byte", [&] { Bytes d = valid; d.push_back(0); return d; }, false},
      {"truncated", [&] { Bytes d = valid; d.pop_back(); return d; }, false},
      {"empty", [] { return Bytes{}; }, false},
      {"outer length in a longer form", [&] { return LongerForm(0x30, ContentOf(valid)); }, false},
      {"TBS length in a longer form", [] {
         Cert c = Parts();
         Bytes longer = LongerForm(0x30, ContentOf(c.Tbs()));
         auto sig = Ed25519Sign(Seed(), longer);
         Bytes bits{0x00};
         bits.insert(bits.end(), sig->begin(), sig->end());
         return Tlv(0x30, Concat({longer, c.algorithm, Tlv(0x03, bits)}));
       }, false},
      {"signature algorithm Ed448", [] { Cert c = Parts(); c.algorithm = kEd448; return c.Der(); }, false},
      {"TBS signature algorithm Ed448", resigned([](Cert& c) { c.tbs[kAlgorithm] = kEd448; }), false},
      {"both signature algorithms Ed448", resigned([](Cert& c) { c.tbs[kAlgorithm] = kEd448; c.algorithm = kEd448; }), false},
      {"signature algorithm with NULL parameters", resigned([](Cert& c) { c.algorithm = kEd25519WithNull; }), false},
      {"both signature algorithms with NULL parameters",
       resigned([](Cert& c) { c.tbs[kAlgorithm] = kEd25519WithNull; c.algorithm = kEd25519WithNull; }), false},
      {"key algorithm Ed448", resigned([](Cert& c) {
         c.tbs[kKey] = Tlv(0x30, Concat({kEd448, Children(ContentOf(c.tbs[kKey]))[1]}));
       }), false},
      {"key algorithm with NULL parameters", resigned([](Cert& c) {
         c.tbs[kKey] = Tlv(0x30, Concat({kEd25519WithNull, Children(ContentOf(c.tbs[kKey]))[1]}));
       }), false},
      {"key of 31 bytes", resigned([](Cert& c) {
         Bytes bits = ContentOf(Children(ContentOf(c.tbs[kKey]))[1]);
         bits.pop_back();
         c.tbs[kKey] = Tlv(0x30, Concat({kEd25519, Tlv(0x03, bits)}));
       }), false},
      {"key with unused bits", resigned([](Cert& c) {
         Bytes bits = ContentOf(Children(ContentOf(c.tbs[kKey]))[1]);
         bits[0] = 0x01;
         c.tbs[kKey] = Tlv(0x30, Concat({kEd25519, Tlv(0x03, bits)}));
       }), false},
      {"signature with unused bits", [] {
         Cert c = Parts().Resign(Seed());
         Bytes bits = ContentOf(c.signature);
         bits[0] = 0x01;
         c.signature = Tlv(0x03, bits);
         return c.Der();
       }, false},
      // The identity point as the key and a signature that holds for any
      // message under a verifier that takes small-order points.
      {"small-order key", [] {
         Cert c = Parts();
         Bytes identity(33, 0);
         identity[1] = 0x01;
         c.tbs[kKey] = Tlv(0x30, Concat({kEd25519, Tlv(0x03, identity)}));
         Bytes bits(65, 0);
         bits[1] = 0x01;
         c.signature = Tlv(0x03, bits);
         return c.Der();
       }, false},
      {"version 2", resigned([](Cert& c) { c.tbs[kVersion] = Hex("a003020101"); }), false},
      {"version 4", resigned([](Cert& c) { c.tbs[kVersion] = Hex("a003020103"); }), false},
      {"no version", resigned([](Cert& c) { c.tbs.erase(c.tbs.begin()); }), false},
      {"serial with a leading zero", resigned([](Cert& c) {
         Bytes s = ContentOf(c.tbs[kSerial]);
         s.insert(s.begin(), 0x00);
         c.tbs[kSerial] = Tlv(0x02, s);
       }), false},
      {"negative serial", resigned([](Cert& c) {
         Bytes s = ContentOf(c.tbs[kSerial]);
         s.insert(s.begin(), 0xff);
         c.tbs[kSerial] = Tlv(0x02, s);
       }), false},
      {"issuer unique identifier", resigned([](Cert& c) { c.tbs.insert(c.tbs.begin() + kKey + 1, Hex("810200ff")); }), false},
      {"no extensions", resigned([](Cert& c) { c.tbs.pop_back(); }), false},
      {"empty extensions", resigned([](Cert& c) { c.SetExtensions({}); }), false},
      // The extension values are read by OpenSSL's own decoders on both
      // roads, which take a BER boolean.
      {"critical written as 01", resigned(withExtension(kKeyUsage, [](const Bytes& e) {
         auto parts = Children(ContentOf(e));
         parts[1] = Hex("010101");
         return Tlv(0x30, Concat(parts));
       })), true},
      {"critical FALSE written out", resigned(withExtension(kCoreDigest, [](const Bytes& e) {
         auto parts = Children(ContentOf(e));
         parts.insert(parts.begin() + 1, Hex("010100"));
         return Tlv(0x30, Concat(parts));
       })), true},
      {"basic constraints value cut", resigned(withExtension(kBasicConstraints, [](const Bytes& e) {
         auto parts = Children(ContentOf(e));
         parts[2] = Tlv(0x04, Hex("30030101"));
         return Tlv(0x30, Concat(parts));
       })), false},
      {"key usage empty", resigned(withExtension(kKeyUsage, [](const Bytes& e) {
         auto parts = Children(ContentOf(e));
         parts[2] = Tlv(0x04, Hex("030100"));
         return Tlv(0x30, Concat(parts));
       })), false},
      {"subject key identifier added", resigned([](Cert& c) {
         auto exts = c.Extensions();
         exts.push_back(Tlv(0x30, Concat({Hex("0603551d0e"), Tlv(0x04, Tlv(0x04, Bytes(20, 0x11)))})));
         c.SetExtensions(exts);
       }), false},
      {"subject key identifier malformed", resigned([](Cert& c) {
         auto exts = c.Extensions();
         exts.push_back(Tlv(0x30, Concat({Hex("0603551d0e"), Tlv(0x04, Hex("0405"))})));
         c.SetExtensions(exts);
       }), false},
      {"unknown extension", resigned([](Cert& c) {
         auto exts = c.Extensions();
         exts.push_back(Tlv(0x30, Concat({Hex("06032a0304"), Tlv(0x04, Hex("0500"))})));
         c.SetExtensions(exts);
       }), false},
      {"subject as UTF8String with invalid UTF-8", resigned([](Cert& c) {
         c.tbs[kSubject] = Tlv(0x30, Tlv(0x31, Tlv(0x30, Concat({Hex("0603550403"), Tlv(0x0c, Hex("61ff62"))}))));
       }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameOnBothRoads(c.make(), c.shape);
  }
}

// Keys that key generation never makes. Under the identity point as the
// key, R = identity and S = 0 make a "signature" that libcrypto takes for
// every message. Such a key is refused by the certificate check on both
// roads, and a bundle that carries it, bound to its core and certified by
// that trivial signature, by the bundle's own validation.
TEST_F(CertificateRoads, KeysOutsideThePrimeOrderGroupAreRefused) {
  const Bytes identityPoint = Hex("0100000000000000000000000000000000000000000000000000000000000000");
  const struct {
    const char* name;
    Bytes key;
  } cases[] = {
      {"the identity point", identityPoint},
      {"the identity point written as p + 1", Hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"the point of order 2", Hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = g_->bundle;
    for (PublicKey& k : b.Keys)
      if (k.Algorithm == kAlgorithmEd25519) {
        k.KeyBytes = c.key;
        k.KeyID = KeyIDFor(kAlgorithmEd25519, c.key);
      }
    Cert cert = Cert::Of(Certify(b, g_->secrets));
    cert.tbs[kKey] = Tlv(0x30, Concat({kEd25519, Tlv(0x03, Concat({Bytes{0x00}, c.key}))}));
    cert.signature = Tlv(0x03, Concat({Bytes{0x00}, identityPoint, Bytes(32, 0)}));
    b.CertificateDER = cert.Der();

    const CertificateCheck general = CheckEndpointCertificateThroughX509(b.CertificateDER);
    EXPECT_EQ(Text(general.parsed), "ok");
    EXPECT_EQ(Text(general.self_signed), "x509: Ed25519 verification failure");
    EXPECT_EQ(general.cert.public_key, c.key);
    ExpectSameOnBothRoads(b.CertificateDER, false);
    auto st = b.Validate(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid Ed25519 identity key");
  }
}

// One bit of every byte of the TBS flipped in turn (which bit turns with the
// position), each certificate signed again so that the parse is what is
// tested, not only the signature.
TEST_F(CertificateRoads, AgreeOnEveryFlippedBit) {
  const Cert valid = Parts();
  const Bytes tbs_content = ContentOf(valid.Tbs());
  int shape = 0;
  for (size_t i = 0; i < tbs_content.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes flipped = tbs_content;
    flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
    Bytes tbs = Tlv(0x30, flipped);
    auto sig = Ed25519Sign(Seed(), tbs);
    Bytes bits{0x00};
    bits.insert(bits.end(), sig->begin(), sig->end());
    const Bytes der = Tlv(0x30, Concat({tbs, valid.algorithm, Tlv(0x03, bits)}));
    const bool fast = CheckGeneratedShape(der).has_value();
    shape += fast;
    ExpectSameOnBothRoads(der, fast);
  }
  // Names, times, serial and extension values change without leaving the
  // shape; the sweep must have reached that side too.
  EXPECT_GT(shape, 50);
}

}  // namespace
}  // namespace brantel::identity::internal
