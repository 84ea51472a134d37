/*
 * Builds, checks and serializes the two-key identity: a public Bundle and the private Secrets that
 * match it. Generate draws random IDs and seeds, derives both public keys and fills every core
 * field. It hashes those fields with CoreDigest and signs a certificate that carries that digest,
 * then runs Validate on the result. Validate checks the fields in a fixed order and then checks
 * the certificate against the Ed25519 key, CoreDigest and EndpointServerName, so any core field
 * changed after signing fails it. The decode functions always validate after unmarshalling, and
 * Secrets wipes its key bytes when destroyed.
 */
#include "internal/identity/identity.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/identity/certificate_internal.h"
#include "internal/identity/internal.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {
namespace {

// A bundle seen through its core fields only (Bundle::CoreFields).
struct BundleCore : Bundle {
  // Copies every field through the base-class assignment and then clears the certificate; because
  // Fields names only fields 1 to 10, Marshal of the copy encodes the core alone.
  static auto CoreOf(const Bundle& b) {
    BundleCore core;
    static_cast<Bundle&>(core) = b;
    core.CertificateDER.clear();
    return core;
  }
  static auto Fields() { return Bundle::CoreFields(); }
};

// Reinterprets the bytes without copying, so the result borrows the source and must not outlive
// it; AsText below does the same in the other direction.
std::span<const uint8_t> Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A length mismatch returns false at once; equal lengths go through CRYPTO_memcmp, whose time does
// not depend on where the bytes differ. Two empty spans compare equal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unix seconds of a time point, any fraction dropped toward the past.
int64_t UnixSeconds(WallTime t) {
  // Floors toward the past: -1.5 s gives -2, where truncation would give -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// floor((t + d) / 1 s) without overflowing the nanosecond range.
int64_t UnixSecondsAfter(WallTime t, std::chrono::nanoseconds d) {
  // The sum of two int64 counts always fits in 128 bits, so a far time plus a long lifetime cannot
  // wrap.
  __int128 ns = static_cast<__int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) +
                d.count();
  __int128 s = ns / 1'000'000'000;
  // Division truncates toward zero, so a negative remainder needs one more step down: ns = -1
  // gives s = 0, then -1.
  if (ns % 1'000'000'000 < 0) --s;
  return static_cast<int64_t>(s);
}

// Fails with the caller's message when the key is absent, has the wrong length, or has a KeyID
// that differs from the one recomputed from its bytes and algorithm.
base::Status CheckKey(const PublicKey* key, size_t size, std::string_view algorithm, const char* error) {
  if (key == nullptr || key->KeyBytes.size() != size || key->KeyID != KeyIDFor(algorithm, key->KeyBytes))
    return base::Fail(error);
  return base::Ok();
}

}  // namespace

// Linear scan that returns the first match, with the purpose fixed to identity signing.
const PublicKey* Bundle::Key(std::string_view family, std::string_view algorithm) const {
  for (const PublicKey& k : Keys)
    if (k.Family == family && k.Algorithm == algorithm && k.Purpose == kPurposeIdentitySigning) return &k;
  return nullptr;
}
const PublicKey* Bundle::ClassicalKey() const { return Key(kFamilyClassical, kAlgorithmEd25519); }
const PublicKey* Bundle::PQKey() const { return Key(kFamilyPostQuantum, kAlgorithmMLDSA65); }

Result<Digest32> Bundle::CoreDigest() const {
  auto enc = codec::Marshal(BundleCore::CoreOf(*this));
  if (!enc) return base::Fail(enc.error());
  return base::Sha256(*enc);
}

Result<Digest32> Bundle::Digest() const {
  auto enc = codec::Marshal(*this);
  if (!enc) return base::Fail(enc.error());
  return base::Sha256(*enc);
}

Status Bundle::Validate(OptionalTime now) const {
  if (Version != 1) return base::Fail(fmt::format("unsupported identity bundle version {}", Version));
  if (Role != kRoleAdmin && Role != kRoleAgent)
    return base::Fail(fmt::format("invalid identity role {}", base::Quote(Role)));
  if (SubjectID.empty() || SubjectID.size() > 128 || Namespace.empty() || Namespace.size() > 128)
    return base::Fail("invalid subject or namespace length");
  if (DeviceInstanceID.empty() || KeysetID.empty() || KeysetEpoch == 0)
    return base::Fail("missing device instance or keyset identity");
  // Two keys, plus the two lookups below that differ in family, means exactly one key of each
  // kind.
  if (Keys.size() != 2)
    return base::Fail(fmt::format("identity bundle must contain exactly two identity keys, got {}", Keys.size()));
  const PublicKey* classical = ClassicalKey();
  if (auto st = CheckKey(classical, kEd25519PublicKeySize, kAlgorithmEd25519, "invalid Ed25519 identity key"); !st)
    return st;
  // A key of small order would make a trivial signature hold for any
  // message under libcrypto's verification.
  if (!internal::Ed25519KeyIsValid(classical->KeyBytes)) return base::Fail("invalid Ed25519 identity key");
  if (auto st = CheckKey(PQKey(), kMLDSA65PublicKeySize, kAlgorithmMLDSA65, "invalid ML-DSA-65 identity key"); !st)
    return st;
  // The window is half-open: a time equal to NotAfterUnix is already outside it.
  if (NotBeforeUnix >= NotAfterUnix) return base::Fail("invalid identity validity interval");
  if (now) {
    const int64_t t = UnixSeconds(*now);
    if (t < NotBeforeUnix || t >= NotAfterUnix) return base::Fail("identity bundle is outside its validity interval");
  }

  // Certificate checks come only after every field check has passed: parse first, then the
  // self-signature.
  auto check = internal::CheckEndpointCertificate(CertificateDER);
  if (!check.parsed) return base::Fail(base::Wrap("parse endpoint certificate", check.parsed.error()));
  if (!check.self_signed)
    return base::Fail(base::Wrap("endpoint certificate is not correctly self-signed", check.self_signed.error()));
  // The certificate must hold an Ed25519 key, and that key must be byte-equal to the bundle's
  // classical key.
  if (!check.cert.ed25519_key || !ConstantTimeEqual(check.cert.public_key, classical->KeyBytes))
    return base::Fail("endpoint certificate public key does not match bundle Ed25519 key");
  auto core = CoreDigest();
  if (!core) return base::Fail(core.error());
  // Recomputed from the current fields, so any core field edited after the certificate was made
  // fails here.
  if (!check.cert.has_core_digest || !ConstantTimeEqual(check.cert.core_digest, *core))
    return base::Fail("endpoint certificate is not bound to the complete identity core");
  // Exactly one DNS name is allowed, and it must equal the name derived from subject, role and
  // device instance.
  if (check.cert.common_name != SubjectID || check.cert.dns_names.size() != 1 ||
      check.cert.dns_names[0] != EndpointServerName(*this))
    return base::Fail("endpoint certificate subject does not match identity bundle");
  return base::Ok();
}

Secrets::~Secrets() {
  // Overwrites the key bytes before the vectors release their memory.
  if (!Ed25519.empty()) OPENSSL_cleanse(Ed25519.data(), Ed25519.size());
  if (!MLDSA65Seed.empty()) OPENSSL_cleanse(MLDSA65Seed.data(), MLDSA65Seed.size());
}

Status Secrets::Validate() const {
  if (Version != 1 || Ed25519.size() != kEd25519PrivateKeySize || MLDSA65Seed.size() != kMLDSA65SeedSize ||
      CertificateDER.empty())
    return base::Fail("invalid or incomplete dual identity secret record");
  // The size check above guarantees 64 bytes, so first(32) is the seed; the record must equal that
  // seed followed by its derived public key.
  auto pub = internal::Ed25519PublicFromSeed(std::span(Ed25519).first(32));
  if (!pub) return base::Fail("Ed25519 secret record is internally inconsistent");
  std::array<uint8_t, kEd25519PrivateKeySize> expected{};
  std::copy_n(Ed25519.begin(), 32, expected.begin());
  std::copy(pub->begin(), pub->end(), expected.begin() + 32);
  const bool same = ConstantTimeEqual(expected, Ed25519);
  // expected holds a copy of the seed, so it is wiped whatever the result.
  OPENSSL_cleanse(expected.data(), expected.size());
  if (!same) return base::Fail("Ed25519 secret record is internally inconsistent");
  return base::Ok();
}

// n random bytes become 2n lowercase hex characters; 16 gives 32.
Result<std::string> RandomID(size_t n) {
  auto b = internal::SecureRandomBytes(n);
  if (!b) return base::Fail(base::Wrap("generate random id", b.error()));
  return base::HexEncode(AsText(*b));
}

std::string KeyIDFor(std::string_view algorithm, std::span<const uint8_t> key) {
  // The label ends in a NUL byte (18 bytes in all), and a zero byte follows the algorithm so that
  // algorithm and key bytes cannot shift between inputs. Only the first 16 digest bytes are kept,
  // which gives 32 hex characters.
  static constexpr std::string_view kLabel{"brantel/key-id/v1\0", 18};
  static constexpr std::string_view kZero{"\0", 1};
  Digest32 d = base::Sha256({Span(kLabel), Span(algorithm), Span(kZero), key});
  return base::HexEncode(AsText(std::span(d).first(16)));
}

std::string EndpointServerName(const Bundle& b) {
  // NUL separators keep ("ab", "c") apart from ("a", "bc"). Twelve digest bytes give 24 hex
  // characters, as in "<24 hex>.agent.brantel.invalid".
  std::string input = b.SubjectID;
  input.push_back('\0');
  input += b.Role;
  input.push_back('\0');
  input += b.DeviceInstanceID;
  Digest32 d = base::Sha256(Span(input));
  return base::HexEncode(AsText(std::span(d).first(12))) + "." + b.Role + "." + std::string(kEndpointServerNameSuffix);
}

Result<Generated> Generate(std::string_view subject, std::string_view role, std::string_view ns,
                           std::chrono::nanoseconds lifetime, OptionalTime now) {
  // The time is read once; the same value stamps the window and drives the final Validate.
  const WallTime at = now ? *now : base::SystemWallClock().Now();
  auto instance = RandomID(16);
  if (!instance) return base::Fail(instance.error());
  auto keyset = RandomID(16);
  if (!keyset) return base::Fail(keyset.error());

  Generated g;
  auto ed_seed = internal::SecureRandomBytes(32);
  if (!ed_seed) return base::Fail(base::Wrap("generate Ed25519 key", ed_seed.error()));
  g.secrets.Ed25519 = std::move(*ed_seed);
  auto ed_pub = internal::Ed25519PublicFromSeed(g.secrets.Ed25519);
  if (!ed_pub) return base::Fail(base::Wrap("generate Ed25519 key", ed_pub.error()));
  // Appends the public key to give the 64-byte seed-then-public layout that Secrets::Validate
  // expects.
  g.secrets.Ed25519.insert(g.secrets.Ed25519.end(), ed_pub->begin(), ed_pub->end());

  auto ml_seed = internal::SecureRandomBytes(kMLDSA65SeedSize);
  if (!ml_seed) return base::Fail(base::Wrap("generate ML-DSA-65 key", ml_seed.error()));
  g.secrets.MLDSA65Seed = std::move(*ml_seed);
  // Only the public key is kept; the ML-DSA-65 key pair is derived again from the seed held in
  // Secrets.
  Bytes ml_pub =
      pq::MLDSA65KeyFromSeed(std::span<const uint8_t, pq::kMLDSA65SeedSize>(g.secrets.MLDSA65Seed.data(), 32))
          .public_key;

  Bundle& b = g.bundle;
  b.Version = 1;
  b.SubjectID = subject;
  b.Role = role;
  b.Namespace = ns;
  b.DeviceInstanceID = std::move(*instance);
  b.KeysetID = std::move(*keyset);
  b.KeysetEpoch = 1;
  // Backdated 300 seconds: at 1000.4 s NotBeforeUnix is 700, so a clock up to five minutes behind
  // still falls in the window.
  b.NotBeforeUnix = UnixSeconds(at) - 300;
  // Zero lifetime means 365 days: at 1000 s, NotAfterUnix is 1000 + 31,536,000 = 31,537,000.
  b.NotAfterUnix = UnixSecondsAfter(at, lifetime.count() == 0 ? std::chrono::hours(24 * 365) : lifetime);
  Bytes ed_pub_bytes(ed_pub->begin(), ed_pub->end());
  b.Keys.push_back({std::string(kFamilyClassical), std::string(kAlgorithmEd25519),
                    std::string(kPurposeIdentitySigning), KeyIDFor(kAlgorithmEd25519, ed_pub_bytes), ed_pub_bytes});
  b.Keys.push_back({std::string(kFamilyPostQuantum), std::string(kAlgorithmMLDSA65),
                    std::string(kPurposeIdentitySigning), KeyIDFor(kAlgorithmMLDSA65, ml_pub), ml_pub});

  // Must follow every core assignment and precede the certificate, which embeds this digest.
  auto core = b.CoreDigest();
  if (!core) return base::Fail(core.error());
  internal::CertificateFields fields;
  fields.common_name = b.SubjectID;
  fields.dns_names = {EndpointServerName(b)};
  fields.not_before_unix = b.NotBeforeUnix;
  fields.not_after_unix = b.NotAfterUnix;
  fields.core_digest = Bytes(core->begin(), core->end());
  auto serial = internal::SecureRandomBytes(fields.serial.size());
  if (!serial) return base::Fail(base::Wrap("generate certificate serial", serial.error()));
  std::copy(serial->begin(), serial->end(), fields.serial.begin());
  // Signed with the 32-byte Ed25519 seed, so the certificate's key is the bundle's classical key.
  auto der = internal::CreateEndpointCertificate(fields, std::span(g.secrets.Ed25519).first(32));
  if (!der) return base::Fail(base::Wrap("create endpoint certificate", der.error()));
  b.CertificateDER = *der;

  // Caller inputs such as role and subject length are checked only here; on failure g is destroyed
  // and its secrets wiped.
  if (auto st = b.Validate(at); !st) return base::Fail(base::Wrap("generated identity is invalid", st.error()));
  g.secrets.Version = 1;
  // Both halves carry the same DER; the bundle took a copy first, so moving is fine here.
  g.secrets.CertificateDER = std::move(*der);
  return g;
}

// Does no checking, so an invalid bundle still encodes.
Result<Bytes> EncodeBundle(const Bundle& bundle) { return codec::Marshal(bundle); }

// A bundle is returned only if Validate passes; the empty now skips the clock comparison.
Result<Bundle> DecodeBundle(std::span<const uint8_t> data, OptionalTime now) {
  Bundle b;
  if (auto st = codec::Unmarshal(data, b); !st) return base::Fail(st.error());
  if (auto st = b.Validate(now); !st) return base::Fail(st.error());
  return b;
}

Result<Bytes> EncodeSecrets(const Secrets& secrets) {
  // An inconsistent secret record is refused before it is encoded.
  if (auto st = secrets.Validate(); !st) return base::Fail(st.error());
  return codec::Marshal(secrets);
}

Result<Secrets> DecodeSecrets(std::span<const uint8_t> data) {
  Secrets s;
  if (auto st = codec::Unmarshal(data, s); !st) return base::Fail(st.error());
  if (auto st = s.Validate(); !st) return base::Fail(st.error());
  return s;
}

}  // namespace brantel::identity
