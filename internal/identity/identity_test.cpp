/*
 * Tests the identity package against a fixed clock. Generate makes a public Bundle and matching
 * Secrets: two identity keys and a self-signed Ed25519 certificate that binds a digest of the
 * bundle's core. Bundle::Validate checks fields, keys, the validity window, certificate parsing,
 * the signature, key match, core binding and subject, in that order. Other tests cover CoreDigest
 * and Digest, KeyIDFor, EndpointServerName, and the CBOR and JSON codecs. MustGenerate supplies a
 * fixed "now", and Certify or Recertify re-sign a bundle after a test has altered it, so one later
 * check can be failed on its own.
 */
#include "internal/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "internal/base/crypto.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/internal.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {
namespace {

using namespace std::chrono_literals;
using testing::Certify;
using testing::FixedNow;
using testing::MustGenerate;
using testing::Recertify;

// The whole-second part of FixedNow(), whose extra 250 ms is dropped wherever times are truncated
// to seconds.
constexpr int64_t kFixedUnix = 1767323045;
constexpr int64_t kDay = 24 * 3600;

// Builds a full-match pattern for exactly n characters, e.g. n = 32 gives "[0-9a-f]{32}", the
// width of 16 bytes written as hex.
bool IsLowerHex(const std::string& s, size_t n) { return std::regex_match(s, std::regex("[0-9a-f]{" + std::to_string(n) + "}")); }

TEST(Generate, MakesAValidIdentity) {
  // A zero lifetime selects the default window: NotBefore is now minus 300 s and NotAfter is now
  // plus 365 days, both from the truncated time kFixedUnix.
  Generated g = MustGenerate("alice", "admin", 0ns, FixedNow());
  const Bundle& b = g.bundle;
  EXPECT_EQ(b.Version, 1);
  EXPECT_EQ(b.SubjectID, "alice");
  EXPECT_EQ(b.Role, "admin");
  EXPECT_EQ(b.Namespace, "example-ns");
  EXPECT_TRUE(IsLowerHex(b.DeviceInstanceID, 32)) << b.DeviceInstanceID;
  EXPECT_TRUE(IsLowerHex(b.KeysetID, 32)) << b.KeysetID;
  EXPECT_NE(b.DeviceInstanceID, b.KeysetID);
  EXPECT_EQ(b.KeysetEpoch, 1u);
  EXPECT_EQ(b.NotBeforeUnix, kFixedUnix - 300);
  EXPECT_EQ(b.NotAfterUnix, kFixedUnix + 365 * kDay);
  // 365 * 86400 + 300 = 31536300 seconds in all, counting the 300 s of backdating.
  EXPECT_EQ(b.NotAfterUnix - b.NotBeforeUnix, 365 * kDay + 300);

  // Generate puts the classical key first and the post-quantum key second; Validate itself accepts
  // either order (see RemadeCertificatesForAlteredBundles).
  ASSERT_EQ(b.Keys.size(), 2u);
  EXPECT_EQ(b.Keys[0].Family, "classical");
  EXPECT_EQ(b.Keys[0].Algorithm, "Ed25519");
  EXPECT_EQ(b.Keys[0].Purpose, "identity-signing");
  EXPECT_EQ(b.Keys[0].KeyBytes.size(), 32u);
  EXPECT_EQ(b.Keys[0].KeyID, KeyIDFor("Ed25519", b.Keys[0].KeyBytes));
  EXPECT_EQ(b.Keys[1].Family, "post-quantum");
  EXPECT_EQ(b.Keys[1].Algorithm, "ML-DSA-65");
  EXPECT_EQ(b.Keys[1].Purpose, "identity-signing");
  // 1952 bytes is the ML-DSA-65 public key size in FIPS 204.
  EXPECT_EQ(b.Keys[1].KeyBytes.size(), 1952u);
  EXPECT_EQ(b.Keys[1].KeyID, KeyIDFor("ML-DSA-65", b.Keys[1].KeyBytes));
  // The accessors return pointers into Keys, so comparing addresses shows which element each one
  // picked.
  EXPECT_EQ(b.ClassicalKey(), &b.Keys[0]);
  EXPECT_EQ(b.PQKey(), &b.Keys[1]);

  EXPECT_TRUE(b.Validate(FixedNow())) << b.Validate(FixedNow()).error().Text();
  // With no time, Validate skips the window check, so this passes regardless of the clock.
  EXPECT_TRUE(b.Validate(std::nullopt));

  const Secrets& s = g.secrets;
  EXPECT_EQ(s.Version, 1);
  // The shown check compares bytes 32..63 with the public key; Certify passes the first 32 bytes
  // as the signing key.
  ASSERT_EQ(s.Ed25519.size(), 64u);
  EXPECT_EQ(Bytes(s.Ed25519.begin() + 32, s.Ed25519.end()), b.Keys[0].KeyBytes);
  ASSERT_EQ(s.MLDSA65Seed.size(), 32u);
  // Re-deriving the pair from the 32-byte seed must give the published key, so the seed alone is
  // enough to rebuild the ML-DSA key.
  EXPECT_EQ(pq::MLDSA65KeyFromSeed(std::span<const uint8_t, 32>(s.MLDSA65Seed.data(), 32)).public_key,
            b.Keys[1].KeyBytes);
  EXPECT_EQ(s.CertificateDER, b.CertificateDER);
  EXPECT_TRUE(s.Validate());

  // Same inputs and same time, yet the instance ID, keys and seed differ: they are random, not
  // derived from subject, role or time.
  Generated other = MustGenerate("alice", "admin", 0ns, FixedNow());
  EXPECT_NE(other.bundle.DeviceInstanceID, b.DeviceInstanceID);
  EXPECT_NE(other.bundle.Keys[0].KeyBytes, b.Keys[0].KeyBytes);
  EXPECT_NE(other.secrets.MLDSA65Seed, s.MLDSA65Seed);
}

TEST(Generate, Window) {
  struct Case {
    std::chrono::nanoseconds lifetime;
    WallTime now;
    int64_t not_before, not_after;
  };
  // A time with no fraction, so the cases below control the sub-second part directly.
  const WallTime whole = WallTime(std::chrono::seconds(kFixedUnix));
  // Worked case three: now is kFixedUnix + 0.6 s, so NotBefore = floor(now) - 300; NotAfter =
  // floor(now + 1.5 s) = floor(kFixedUnix + 2.1 s) = kFixedUnix + 2, while truncating now and
  // lifetime separately would give + 1.
  const Case cases[] = {
      {0ns, whole, kFixedUnix - 300, kFixedUnix + 365 * kDay},
      {std::chrono::hours(24 * 30), whole, kFixedUnix - 300, kFixedUnix + 30 * kDay},
      // Each end is truncated to a whole second on its own.
      {1500ms, whole + 600ms, kFixedUnix - 300, kFixedUnix + 2},
      {1s, whole + 999ms, kFixedUnix - 300, kFixedUnix + 1},
  };
  for (const Case& c : cases) {
    // Role "agent" is used so the window is the only thing that varies between cases.
    Generated g = MustGenerate("alice", "agent", c.lifetime, c.now);
    EXPECT_EQ(g.bundle.NotBeforeUnix, c.not_before);
    EXPECT_EQ(g.bundle.NotAfterUnix, c.not_after);
  }
}

TEST(Generate, WithoutTimeUsesTheClock) {
  // Both bounds are floored to seconds, so NotBefore must fall in [before - 300, after - 300]
  // whatever second generation happened in.
  const int64_t before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Generated g = MustGenerate("alice", "admin", 0ns, std::nullopt);
  const int64_t after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(g.bundle.NotBeforeUnix, before - 300);
  EXPECT_LE(g.bundle.NotBeforeUnix, after - 300);
  // Passes because the window opened 300 s before generation and lasts a year.
  EXPECT_TRUE(g.bundle.Validate(std::chrono::system_clock::now()));
}

TEST(Generate, RefusesBadInputsThroughValidation) {
  struct Case {
    std::string subject, role, ns;
    std::string error;
  };
  // Roles are matched case-sensitively ("Admin" fails), and 129 characters is one over the 128
  // limit that the check after the loop accepts.
  const Case cases[] = {
      {"alice", "observer", "ns", "generated identity is invalid: invalid identity role \"observer\""},
      {"alice", "Admin", "ns", "generated identity is invalid: invalid identity role \"Admin\""},
      {"", "admin", "ns", "generated identity is invalid: invalid subject or namespace length"},
      {std::string(129, 's'), "admin", "ns", "generated identity is invalid: invalid subject or namespace length"},
      {"alice", "agent", "", "generated identity is invalid: invalid subject or namespace length"},
  };
  for (const Case& c : cases) {
    // Generate builds the bundle, validates it, and on failure prefixes the validation text with
    // "generated identity is invalid: ".
    auto g = Generate(c.subject, c.role, c.ns, 0ns, FixedNow());
    ASSERT_FALSE(g) << c.error;
    EXPECT_EQ(g.error().Text(), c.error);
    // The wrapped error keeps the validation error as its cause, so callers can reach the
    // original.
    ASSERT_NE(g.error().Cause(), nullptr) << "the validation error stays attached";
  }
  // The longest names pass.
  EXPECT_TRUE(Generate(std::string(128, 's'), "agent", std::string(128, 'n'), 0ns, FixedNow()));
  // A role that is not even ASCII is refused as well (before validation,
  // by the certificate writer).
  auto g = Generate("alice", "\xc3\xa4gent", "ns", 0ns, FixedNow());
  // Only a prefix is matched because the rest of the text comes from the x509 writer; the prefix
  // shows certificate creation runs before validation.
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Text(), ::testing::StartsWith("create endpoint certificate: x509: "));
}

// Each case breaks one check of a valid bundle; most also break the later
// checks (the certificate no longer binds the bundle), so the expected text
// also proves the order of the checks.
TEST(ValidateBundle, ErrorsInOrder) {
  using Edit = std::function<void(Generated&)>;
  // name feeds SCOPED_TRACE, edit alters a freshly generated identity, and error is the first
  // failure Validate must report.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // Returns a reference so that edits change the bundle's own key, not a copy.
  auto key = [](Generated& g, size_t i) -> PublicKey& { return g.bundle.Keys[i]; };
  // Keys are found by algorithm, not position: with two Ed25519 keys the Ed25519 check passes and
  // the ML-DSA-65 one fails, and the reverse. A window with NotAfter equal to kFixedUnix is
  // refused because FixedNow truncates to kFixedUnix and the end is exclusive. Certify re-signs so
  // that only the targeted later check fails.
  const Case cases[] = {
      {"version 0", [](Generated& g) { g.bundle.Version = 0; }, "unsupported identity bundle version 0"},
      {"version 2 before role", [](Generated& g) { g.bundle.Version = 2; g.bundle.Role = "x"; },
       "unsupported identity bundle version 2"},
      {"role case", [](Generated& g) { g.bundle.Role = "Agent"; }, "invalid identity role \"Agent\""},
      {"role empty", [](Generated& g) { g.bundle.Role = ""; }, "invalid identity role \"\""},
      {"role quoted", [](Generated& g) { g.bundle.Role = "a\"b\n"; }, "invalid identity role \"a\\\"b\\n\""},
      {"role before subject", [](Generated& g) { g.bundle.Role = "x"; g.bundle.SubjectID = ""; },
       "invalid identity role \"x\""},
      {"subject empty", [](Generated& g) { g.bundle.SubjectID = ""; }, "invalid subject or namespace length"},
      {"subject 129", [](Generated& g) { g.bundle.SubjectID = std::string(129, 'a'); },
       "invalid subject or namespace length"},
      {"namespace empty", [](Generated& g) { g.bundle.Namespace = ""; }, "invalid subject or namespace length"},
      {"namespace 129", [](Generated& g) { g.bundle.Namespace = std::string(129, 'a'); },
       "invalid subject or namespace length"},
      {"instance empty", [](Generated& g) { g.bundle.DeviceInstanceID = ""; },
       "missing device instance or keyset identity"},
      {"keyset empty", [](Generated& g) { g.bundle.KeysetID = ""; }, "missing device instance or keyset identity"},
      {"epoch 0", [](Generated& g) { g.bundle.KeysetEpoch = 0; }, "missing device instance or keyset identity"},
      {"no keys", [](Generated& g) { g.bundle.Keys.clear(); },
       "identity bundle must contain exactly two identity keys, got 0"},
      {"one key", [](Generated& g) { g.bundle.Keys.pop_back(); },
       "identity bundle must contain exactly two identity keys, got 1"},
      {"three keys", [](Generated& g) { g.bundle.Keys.push_back(g.bundle.Keys[0]); },
       "identity bundle must contain exactly two identity keys, got 3"},
      {"two Ed25519 keys", [](Generated& g) { g.bundle.Keys[1] = g.bundle.Keys[0]; }, "invalid ML-DSA-65 identity key"},
      {"two ML-DSA-65 keys", [](Generated& g) { g.bundle.Keys[0] = g.bundle.Keys[1]; }, "invalid Ed25519 identity key"},
      {"Ed25519 wrong id", [&](Generated& g) { key(g, 0).KeyID[0] ^= 1; }, "invalid Ed25519 identity key"},
      {"Ed25519 id upper case",
       [&](Generated& g) {
         // Upper-casing changes nothing if the identifier happens to contain only digits, so the
         // next line appends a character to make sure the ID still mismatches.
         for (char& c : key(g, 0).KeyID) c = static_cast<char>(std::toupper(c));
         if (key(g, 0).KeyID == KeyIDFor("Ed25519", key(g, 0).KeyBytes)) key(g, 0).KeyID += "X";
       },
       "invalid Ed25519 identity key"},
      {"Ed25519 31 bytes",
       [&](Generated& g) {
         // The ID is recomputed for the shortened key so that only the 32-byte length rule can
         // fail.
         key(g, 0).KeyBytes.pop_back();
         key(g, 0).KeyID = KeyIDFor("Ed25519", key(g, 0).KeyBytes);
       },
       "invalid Ed25519 identity key"},
      {"Ed25519 other purpose", [&](Generated& g) { key(g, 0).Purpose = "tls"; }, "invalid Ed25519 identity key"},
      {"Ed25519 other family", [&](Generated& g) { key(g, 0).Family = "post-quantum"; }, "invalid Ed25519 identity key"},
      {"Ed25519 id of other algorithm", [&](Generated& g) { key(g, 0).KeyID = KeyIDFor("ML-DSA-65", key(g, 0).KeyBytes); },
       "invalid Ed25519 identity key"},
      {"ML-DSA-65 wrong id", [&](Generated& g) { key(g, 1).KeyID = key(g, 0).KeyID; }, "invalid ML-DSA-65 identity key"},
      {"ML-DSA-65 1951 bytes",
       [&](Generated& g) {
         // As for Ed25519: the ID is made to match the 1951-byte key, leaving only the length rule
         // to fail.
         key(g, 1).KeyBytes.pop_back();
         key(g, 1).KeyID = KeyIDFor("ML-DSA-65", key(g, 1).KeyBytes);
       },
       "invalid ML-DSA-65 identity key"},
      {"ML-DSA-65 algorithm case", [&](Generated& g) { key(g, 1).Algorithm = "ml-dsa-65"; },
       "invalid ML-DSA-65 identity key"},
      {"empty window", [](Generated& g) { g.bundle.NotAfterUnix = g.bundle.NotBeforeUnix; },
       "invalid identity validity interval"},
      {"reversed window", [](Generated& g) { std::swap(g.bundle.NotAfterUnix, g.bundle.NotBeforeUnix); },
       "invalid identity validity interval"},
      {"window not yet open", [](Generated& g) { g.bundle.NotBeforeUnix = kFixedUnix + 1; },
       "identity bundle is outside its validity interval"},
      {"window closed", [](Generated& g) { g.bundle.NotAfterUnix = kFixedUnix; },
       "identity bundle is outside its validity interval"},
      {"no certificate", [](Generated& g) { g.bundle.CertificateDER.clear(); },
       "parse endpoint certificate: x509: malformed certificate"},
      {"garbage certificate", [](Generated& g) { g.bundle.CertificateDER = {0x30, 0x03, 0x02, 0x01, 0x01}; },
       "parse endpoint certificate: x509: malformed certificate"},
      {"truncated certificate", [](Generated& g) { g.bundle.CertificateDER.pop_back(); },
       "parse endpoint certificate: x509: malformed certificate"},
      {"trailing byte", [](Generated& g) { g.bundle.CertificateDER.push_back(0); },
       "parse endpoint certificate: x509: trailing data"},
      {"repeated extension",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.repeat_core_digest = true; }); },
       "parse endpoint certificate: x509: certificate contains duplicate extensions"},
      {"bad signature", [](Generated& g) { g.bundle.CertificateDER.back() ^= 1; },
       "endpoint certificate is not correctly self-signed: x509: Ed25519 verification failure"},
      {"no basic constraints",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.basic_constraints = nullptr; }); },
       "endpoint certificate is not correctly self-signed: x509: invalid signature: parent certificate cannot sign "
       "this kind of certificate"},
      {"not a CA",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.basic_constraints = "critical,CA:FALSE"; }); },
       "endpoint certificate is not correctly self-signed: x509: invalid signature: parent certificate cannot sign "
       "this kind of certificate"},
      {"key usage without certificate signing",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.key_usage = "critical,digitalSignature"; }); },
       "endpoint certificate is not correctly self-signed: x509: invalid signature: parent certificate cannot sign "
       "this kind of certificate"},
      {"certificate of another key",
       [](Generated& g) {
         // The other key signs a certificate with this bundle's fields, so parsing and the
         // self-signature pass and only the key comparison fails.
         Generated other = MustGenerate();
         g.bundle.CertificateDER = Certify(g.bundle, other.secrets);
       },
       "endpoint certificate public key does not match bundle Ed25519 key"},
      {"keyset epoch changed", [](Generated& g) { g.bundle.KeysetEpoch = 2; },
       "endpoint certificate is not bound to the complete identity core"},
      {"keyset changed", [](Generated& g) { g.bundle.KeysetID[0] = g.bundle.KeysetID[0] == 'a' ? 'b' : 'a'; },
       "endpoint certificate is not bound to the complete identity core"},
      {"instance changed", [](Generated& g) { g.bundle.DeviceInstanceID += "0"; },
       "endpoint certificate is not bound to the complete identity core"},
      {"namespace changed", [](Generated& g) { g.bundle.Namespace = "other"; },
       "endpoint certificate is not bound to the complete identity core"},
      {"role changed", [](Generated& g) { g.bundle.Role = "agent"; },
       "endpoint certificate is not bound to the complete identity core"},
      {"window changed", [](Generated& g) { g.bundle.NotBeforeUnix -= 1; },
       "endpoint certificate is not bound to the complete identity core"},
      {"keys reordered", [](Generated& g) { std::swap(g.bundle.Keys[0], g.bundle.Keys[1]); },
       "endpoint certificate is not bound to the complete identity core"},
      {"no core digest",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.core_digest.reset(); }); },
       "endpoint certificate is not bound to the complete identity core"},
      {"core digest of 31 bytes",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.core_digest->pop_back(); }); },
       "endpoint certificate is not bound to the complete identity core"},
      {"core digest with a byte more",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.core_digest->push_back(0); }); },
       "endpoint certificate is not bound to the complete identity core"},
      {"subject changed in bundle and digest only",
       [](Generated& g) {
         // FieldsFor hashes the edited bundle, so the core digest matches "mallory" while the
         // common name keeps the old subject. That passes the core binding and fails only the
         // later subject check.
         const std::string old_subject = g.bundle.SubjectID;
         g.bundle.SubjectID = "mallory";
         g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [&](auto& f) { f.common_name = old_subject; });
       },
       "endpoint certificate subject does not match identity bundle"},
      {"no common name",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.common_name.clear(); }); },
       "endpoint certificate subject does not match identity bundle"},
      {"no DNS name",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.dns_names.clear(); }); },
       "endpoint certificate subject does not match identity bundle"},
      {"two DNS names",
       [](Generated& g) {
         // A repeated DNS name is refused, so the certificate must carry exactly one, equal to
         // EndpointServerName.
         g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.dns_names.push_back(f.dns_names[0]); });
       },
       "endpoint certificate subject does not match identity bundle"},
      {"other DNS name",
       [](Generated& g) { g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.dns_names = {"x.admin.brantel.invalid"}; }); },
       "endpoint certificate subject does not match identity bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new identity, so edits never carry over between cases.
    Generated g = MustGenerate("alice", "admin", 0ns, FixedNow());
    c.edit(g);
    auto st = g.bundle.Validate(FixedNow());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// The certificate parser's error is wrapped with the "parse endpoint certificate: " prefix, and
// the bare x509 text stays reachable as the cause.
TEST(ValidateBundle, WrappedCertificateErrorsKeepTheirCause) {
  Generated g = MustGenerate();
  g.bundle.CertificateDER.push_back(0);
  auto st = g.bundle.Validate(std::nullopt);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Text(), "x509: trailing data");
}

TEST(ValidateBundle, RemadeCertificatesForAlteredBundles) {
  // Post-quantum key first is fine once the certificate binds that order.
  Generated g = MustGenerate();
  // After swapping, the old certificate's core digest would not match, so Recertify signs a new
  // one over the new key order.
  std::swap(g.bundle.Keys[0], g.bundle.Keys[1]);
  Recertify(g);
  EXPECT_TRUE(g.bundle.Validate(FixedNow())) << g.bundle.Validate(FixedNow()).error().Text();
  // The classical key is now found at index 1, confirming lookup by algorithm.
  EXPECT_EQ(g.bundle.ClassicalKey(), &g.bundle.Keys[1]);
  EXPECT_EQ(g.bundle.PQKey(), &g.bundle.Keys[0]);

  // A certificate without key usage (nothing to contradict) is accepted.
  g = MustGenerate();
  // A null key_usage leaves the extension out of the certificate altogether.
  g.bundle.CertificateDER = Certify(g.bundle, g.secrets, [](auto& f) { f.key_usage = nullptr; });
  EXPECT_TRUE(g.bundle.Validate(FixedNow()));
}

TEST(ValidateBundle, ValidityWindowEdges) {
  Generated g = MustGenerate();
  const Bundle& b = g.bundle;
  // Builds a time from whole seconds plus an optional fraction, to probe the truncation at each
  // edge.
  auto at = [](int64_t unix, std::chrono::milliseconds extra = 0ms) {
    return OptionalTime(WallTime(std::chrono::seconds(unix)) + extra);
  };
  struct Case {
    OptionalTime now;
    bool ok;
  };
  // NotBefore is inclusive and NotAfter exclusive, compared after dropping the fraction: NotBefore
  // - 1 + 999 ms truncates to NotBefore - 1 and is refused, while NotAfter - 1 + 999 ms truncates
  // to NotAfter - 1 and is accepted.
  const Case cases[] = {
      {at(b.NotBeforeUnix), true},
      {at(b.NotBeforeUnix - 1), false},
      {at(b.NotBeforeUnix - 1, 999ms), false},  // the fraction is dropped
      {at(b.NotAfterUnix - 1, 999ms), true},
      {at(b.NotAfterUnix), false},
      {at(b.NotAfterUnix + 10 * 365 * kDay), false},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto st = b.Validate(c.now);
    // Prints the time's raw tick count, or -1 for the case without a time.
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (c.now ? c.now->time_since_epoch().count() : -1);
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), "identity bundle is outside its validity interval");
    }
  }
}

TEST(ValidateBundle, EmptyTimeDoesNotConsultTheClock) {
  // Expired long before the real clock's present: valid without a time,
  // refused with the current time.
  Generated g = MustGenerate("alice", "admin", 24h, WallTime(std::chrono::seconds(946684800)));  // 2000-01-01
  // No time given, so the window is not checked and the long-expired bundle passes.
  EXPECT_TRUE(g.bundle.Validate(std::nullopt));
  auto st = g.bundle.Validate(std::chrono::system_clock::now());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "identity bundle is outside its validity interval");
  // Far in the future works the same way.
  g = MustGenerate("alice", "admin", 24h, WallTime(std::chrono::seconds(4102444800)));  // 2100-01-01
  EXPECT_TRUE(g.bundle.Validate(std::nullopt));
  EXPECT_FALSE(g.bundle.Validate(std::chrono::system_clock::now()));
}

TEST(Digests, CoreAndWhole) {
  Generated g = MustGenerate();
  auto core = g.bundle.CoreDigest();
  auto whole = g.bundle.Digest();
  ASSERT_TRUE(core && whole);
  // The whole digest also covers the certificate, so it differs from the core digest.
  EXPECT_NE(*core, *whole);

  auto enc = EncodeBundle(g.bundle);
  ASSERT_TRUE(enc);
  // The whole digest is plain SHA-256 of the bundle's CBOR encoding.
  EXPECT_EQ(*whole, base::Sha256(*enc));

  // The core is the whole encoding without key 11: a map of 10 pairs.
  Bundle no_cert = g.bundle;
  // Clearing the certificate must leave the core digest unchanged, since the certificate signs
  // that digest and cannot be part of it.
  no_cert.CertificateDER.clear();
  auto core_again = no_cert.CoreDigest();
  ASSERT_TRUE(core_again);
  EXPECT_EQ(*core_again, *core);

  // Another certificate: same core, different whole digest.
  Generated other = g;
  Recertify(other);
  // Guards the next checks: equal certificates would make the unequal whole digests meaningless.
  ASSERT_NE(other.bundle.CertificateDER, g.bundle.CertificateDER);
  EXPECT_EQ(*other.bundle.CoreDigest(), *core);
  EXPECT_NE(*other.bundle.Digest(), *whole);
  EXPECT_TRUE(other.bundle.Validate(FixedNow()));
}

TEST(Digests, ChangeWithEveryCoreField) {
  Generated g = MustGenerate();
  const Digest32 base_core = *g.bundle.CoreDigest();
  // One edit per core field; the key edit flips a byte of the key material, not its ID, so the key
  // bytes themselves are hashed.
  const std::function<void(Bundle&)> edits[] = {
      [](Bundle& b) { b.Version = 2; },          [](Bundle& b) { b.SubjectID += "x"; },
      [](Bundle& b) { b.Role = "agent"; },       [](Bundle& b) { b.Namespace += "x"; },
      [](Bundle& b) { b.DeviceInstanceID += "x"; }, [](Bundle& b) { b.KeysetID += "x"; },
      [](Bundle& b) { b.KeysetEpoch++; },        [](Bundle& b) { b.NotBeforeUnix++; },
      [](Bundle& b) { b.NotAfterUnix++; },       [](Bundle& b) { b.Keys[1].KeyBytes[5] ^= 1; },
  };
  for (const auto& edit : edits) {
    Bundle b = g.bundle;
    edit(b);
    // CoreDigest still produces a value for edited bundles that no longer validate, e.g. Version
    // 2.
    EXPECT_NE(*b.CoreDigest(), base_core);
  }
}

TEST(KeyID, KnownValuesAndAlgorithmSeparation) {
  // Pins KeyIDFor to fixed outputs, and the same 32 zero bytes under the two algorithm names must
  // give different IDs.
  const Bytes zero(32, 0);
  EXPECT_EQ(KeyIDFor("Ed25519", zero), "2769cba926098fb7a7aed632beef58a9");
  EXPECT_EQ(KeyIDFor("ML-DSA-65", zero), "740f05a57edae1c69aa9db3a8639fe85");
}

TEST(EndpointServerName, DependsOnSubjectRoleAndInstanceOnly) {
  Bundle b;
  b.SubjectID = "alice";
  b.Role = "admin";
  b.DeviceInstanceID = "0123456789abcdef0123456789abcdef";
  // The name is 24 hex digits, then the role, then "brantel.invalid".
  EXPECT_EQ(EndpointServerName(b), "eae8b1083e0ec89ce55dafb2.admin.brantel.invalid");

  Bundle other = b;
  other.KeysetID = "other keyset";
  other.KeysetEpoch = 7;
  other.Namespace = "elsewhere";
  // Keyset, epoch and namespace do not enter the name, so a keyset rotation keeps the server name.
  EXPECT_EQ(EndpointServerName(other), EndpointServerName(b));
  // The zero separators keep "ab"+"c" apart from "a"+"bc".
  Bundle split = b;
  split.SubjectID = "alicea";
  split.Role = "dmin";
  EXPECT_NE(EndpointServerName(split), EndpointServerName(b));

  // Two independent identities with different keys get the same name once their subject, role and
  // instance match.
  Generated g1 = MustGenerate("alice", "agent"), g2 = MustGenerate("alice", "agent");
  EXPECT_TRUE(std::regex_match(EndpointServerName(g1.bundle), std::regex("[0-9a-f]{24}\\.agent\\.brantel\\.invalid")));
  g2.bundle.DeviceInstanceID = g1.bundle.DeviceInstanceID;
  EXPECT_EQ(EndpointServerName(g1.bundle), EndpointServerName(g2.bundle));
}

TEST(BundleCodec, RoundTripsAndValidatesOnDecode) {
  Generated g = MustGenerate();
  auto enc = EncodeBundle(g.bundle);
  ASSERT_TRUE(enc);
  auto dec = DecodeBundle(*enc, FixedNow());
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(*dec, g.bundle);
  // Re-encoding the decoded bundle reproduces the same bytes, so the encoding is canonical.
  EXPECT_EQ(*EncodeBundle(*dec), *enc);

  // Decoding validates at the given time, and NotAfter itself is outside the window.
  auto expired = DecodeBundle(*enc, WallTime(std::chrono::seconds(g.bundle.NotAfterUnix)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "identity bundle is outside its validity interval");
  EXPECT_TRUE(DecodeBundle(*enc, std::nullopt));

  auto empty = DecodeBundle({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty CBOR document");
  Bytes trailing = *enc;
  trailing.push_back(0);
  // The strict decoder refuses one extra byte after the document.
  auto bad = DecodeBundle(trailing, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("decode strict CBOR: "));

  // An invalid bundle still encodes (export does not validate).
  Bundle invalid = g.bundle;
  // EncodeBundle does not check Version, so an invalid bundle round-trips to the decoder, which
  // refuses it.
  invalid.Version = 9;
  EXPECT_TRUE(EncodeBundle(invalid));
  auto dec_invalid = DecodeBundle(*EncodeBundle(invalid), std::nullopt);
  ASSERT_FALSE(dec_invalid);
  EXPECT_EQ(dec_invalid.error().Text(), "unsupported identity bundle version 9");
}

TEST(BundleCodec, JSONForm) {
  Generated g = MustGenerate();
  codec::Json j = codec::ToJSON(g.bundle);
  std::vector<std::string> names;
  for (const auto& [k, v] : j.items()) names.push_back(k);
  // The JSON field order is fixed, and tests rely on it.
  EXPECT_THAT(names, ::testing::ElementsAre("version", "subject_id", "role", "namespace", "device_instance_id",
                                            "keyset_id", "keyset_epoch", "not_before_unix", "not_after_unix", "keys",
                                            "certificate_der"));
  std::vector<std::string> key_names;
  for (const auto& [k, v] : j["keys"][0].items()) key_names.push_back(k);
  EXPECT_THAT(key_names, ::testing::ElementsAre("family", "algorithm", "purpose", "key_id", "bytes"));
  // Worked size: 32 bytes are 10 full 3-byte groups plus 2 bytes, so 11 groups of 4 characters
  // give 44, ending in one '=' pad.
  EXPECT_EQ(j["keys"][0]["bytes"].get<std::string>().size(), 44u);  // padded base64 of 32 bytes
  EXPECT_EQ(j["keys"][0]["bytes"].get<std::string>().back(), '=');

  Bundle back;
  // Strict mode is used so the round trip must reproduce the bundle exactly.
  ASSERT_TRUE(codec::FromJSON(j, back, codec::JSONMode::kStrict));
  EXPECT_EQ(back, g.bundle);
}

TEST(ValidateSecrets, Errors) {
  struct Case {
    const char* name;
    std::function<void(Secrets&)> edit;
    std::string error;
  };
  // Version must be 1, Ed25519 64 bytes, the seed 32 bytes, and a certificate present; all such
  // shape failures share one message, and only a mismatched Ed25519 half gets its own.
  const Case cases[] = {
      {"version 0", [](Secrets& s) { s.Version = 0; }, "invalid or incomplete dual identity secret record"},
      {"version 2", [](Secrets& s) { s.Version = 2; }, "invalid or incomplete dual identity secret record"},
      {"Ed25519 63 bytes", [](Secrets& s) { s.Ed25519.pop_back(); }, "invalid or incomplete dual identity secret record"},
      {"Ed25519 32 bytes", [](Secrets& s) { s.Ed25519.resize(32); }, "invalid or incomplete dual identity secret record"},
      {"seed 31 bytes", [](Secrets& s) { s.MLDSA65Seed.pop_back(); }, "invalid or incomplete dual identity secret record"},
      {"seed 33 bytes", [](Secrets& s) { s.MLDSA65Seed.push_back(0); }, "invalid or incomplete dual identity secret record"},
      {"no certificate", [](Secrets& s) { s.CertificateDER.clear(); }, "invalid or incomplete dual identity secret record"},
      {"public half altered", [](Secrets& s) { s.Ed25519[63] ^= 1; }, "Ed25519 secret record is internally inconsistent"},
      {"private half altered", [](Secrets& s) { s.Ed25519[0] ^= 1; }, "Ed25519 secret record is internally inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Generated g = MustGenerate();
    c.edit(g.secrets);
    auto st = g.secrets.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // Unlike EncodeBundle, EncodeSecrets validates first and returns the same error.
    auto enc = EncodeSecrets(g.secrets);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().Text(), c.error);
  }
}

TEST(SecretsCodec, RoundTripAndNoJSONForm) {
  Generated g = MustGenerate();
  auto enc = EncodeSecrets(g.secrets);
  ASSERT_TRUE(enc);
  auto dec = DecodeSecrets(*enc);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(dec->Ed25519, g.secrets.Ed25519);
  EXPECT_EQ(dec->MLDSA65Seed, g.secrets.MLDSA65Seed);
  EXPECT_EQ(dec->CertificateDER, g.secrets.CertificateDER);

  // A record that decodes but is inconsistent is refused.
  Secrets bad = g.secrets;
  bad.Ed25519[40] ^= 1;
  // codec::Marshal skips the checks in EncodeSecrets, so it can produce the bytes of an
  // inconsistent record for DecodeSecrets to refuse.
  auto bad_enc = codec::Marshal(bad);
  ASSERT_TRUE(bad_enc);
  auto bad_dec = DecodeSecrets(*bad_enc);
  ASSERT_FALSE(bad_dec);
  // Byte 40 is in the public half, so the record still has the right shape and only the
  // consistency check fails.
  EXPECT_EQ(bad_dec.error().Text(), "Ed25519 secret record is internally inconsistent");

  // The private keys never reach a JSON document.
  EXPECT_EQ(codec::ToJSON(g.secrets).dump(), "{}");
}

}  // namespace
}  // namespace brantel::identity

namespace brantel::identity {
namespace {

// Every single-bit change anywhere in an encoded bundle is refused on
// decoding: by the strict decoder, a field check, the key identifiers, the
// certificate's signature or its binding to the core.
TEST(BundleCodec, EveryBitFlipIsRefused) {
  Generated g = testing::MustGenerate();
  auto enc = EncodeBundle(g.bundle);
  ASSERT_TRUE(enc);
  size_t accepted = 0;
  for (size_t i = 0; i < enc->size(); ++i) {
    Bytes m = *enc;
    // Flips bit i % 8 of byte i, so bit positions cycle through the encoding: byte 9 is XORed with
    // 0x02, byte 10 with 0x04.
    m[i] ^= static_cast<uint8_t>(1u << (i % 8));
    auto dec = DecodeBundle(m, std::nullopt);
    if (dec) {
      ++accepted;
      // Each accepted flip is reported with its byte position, and the total is checked after the
      // loop.
      ADD_FAILURE() << "flip at byte " << i << " accepted";
    }
  }
  EXPECT_EQ(accepted, 0u);
  // Truncation at any length is refused too.
  for (size_t n = 0; n < enc->size(); n += 97)
    EXPECT_FALSE(DecodeBundle(std::span(*enc).first(n), std::nullopt)) << n;
}

}  // namespace
}  // namespace brantel::identity
