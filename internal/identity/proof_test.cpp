/*
 * Exercises the proof functions against one shared generated identity. It covers the layout and
 * sizes of a signed ProofSet, which bytes each signature covers, round trips through CBOR and
 * JSON, and the inclusive length limits. It also checks the exact error text and precedence of
 * every failure in VerifyProof and ValidateSecretsForBundle. Most failure tests copy a known-good
 * value, apply one edit through a lambda and compare the error text, with SCOPED_TRACE naming the
 * case. Extra identities are generated with the same subject and role, so only key material and
 * certificates tell them apart.
 */
#include "internal/identity/proof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/codec/codec.h"
#include "internal/identity/certificate_internal.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/internal.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {
namespace {

using namespace std::chrono_literals;
using testing::MustGenerate;

constexpr std::string_view kLabel = "brantel test statement v1";

Bytes Msg(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One identity for the whole file: generation is the slow part.
const Generated& Signer() {
  static const Generated g = MustGenerate("alice", "admin");
  return g;
}

// On failure it records a test failure and returns an empty ProofSet instead of stopping, so the
// calling test continues and reports its own assertions.
ProofSet MustSign(std::string_view context = kLabel, const Bytes& message = Msg("the statement")) {
  auto p = SignProof(Signer().bundle, Signer().secrets, context, message);
  if (!p) ADD_FAILURE() << p.error().Text();
  return p ? *p : ProofSet{};
}

TEST(Proof, SignAndVerify) {
  const Bundle& b = Signer().bundle;
  ProofSet p = MustSign();
  EXPECT_EQ(p.Policy, "classical+pqc-required");
  EXPECT_EQ(p.Context, kLabel);
  // ASSERT stops the test here if the count is wrong, before the indexed checks below touch the
  // entries.
  ASSERT_EQ(p.Signatures.size(), 2u);
  EXPECT_EQ(p.Signatures[0].Algorithm, "Ed25519");
  EXPECT_EQ(p.Signatures[0].KeyID, b.ClassicalKey()->KeyID);
  EXPECT_EQ(p.Signatures[0].SignatureBytes.size(), 64u);
  EXPECT_EQ(p.Signatures[1].Algorithm, "ML-DSA-65");
  EXPECT_EQ(p.Signatures[1].KeyID, b.PQKey()->KeyID);
  EXPECT_EQ(p.Signatures[1].SignatureBytes.size(), 3309u);
  EXPECT_TRUE(VerifyProof(b, kLabel, Msg("the statement"), p));

  // What each signature covers, checked with the primitives directly.
  Bytes domain = Msg("Brantel identity proof v1");
  // Builds the expected domain message by hand, independently of DomainMessage, with its two zero
  // separators.
  domain.push_back(0);
  domain.insert(domain.end(), kLabel.begin(), kLabel.end());
  domain.push_back(0);
  const Bytes statement = Msg("the statement");
  domain.insert(domain.end(), statement.begin(), statement.end());
  EXPECT_EQ(DomainMessage(kLabel, statement), domain);
  EXPECT_TRUE(internal::Ed25519Verify(b.ClassicalKey()->KeyBytes, domain, p.Signatures[0].SignatureBytes));
  // The ML-DSA-65 signature verifies over the bare statement with the label as context, confirming
  // that it does not cover the domain message.
  EXPECT_TRUE(pq::MLDSA65Verify(b.PQKey()->KeyBytes, statement, kLabel, p.Signatures[1].SignatureBytes));

  // Through canonical CBOR and back.
  auto enc = codec::Marshal(p);
  ASSERT_TRUE(enc);
  ProofSet back;
  // The decoded value must compare equal field by field and still verify, so encoding drops
  // nothing a verifier needs.
  ASSERT_TRUE(codec::Unmarshal(*enc, back));
  EXPECT_EQ(back, p);
  EXPECT_TRUE(VerifyProof(b, kLabel, statement, back));

  // Hedged signing: the ML-DSA-65 half differs, Ed25519 is deterministic.
  ProofSet again = MustSign();
  // Signing the same input again gives an equal Ed25519 entry and a different ML-DSA-65 signature,
  // and both proofs verify.
  EXPECT_EQ(again.Signatures[0], p.Signatures[0]);
  EXPECT_NE(again.Signatures[1].SignatureBytes, p.Signatures[1].SignatureBytes);
  EXPECT_TRUE(VerifyProof(b, kLabel, statement, again));
}

TEST(Proof, Boundaries) {
  const Bundle& b = Signer().bundle;
  // At the upper limits of 128 and 32768 bytes, and at the lower limit of one byte each, signing
  // and verifying succeed.
  const std::string longest_context(128, 'c');
  const Bytes longest_message(32768, 0xab);
  ProofSet p = MustSign(longest_context, longest_message);
  EXPECT_TRUE(VerifyProof(b, longest_context, longest_message, p));
  ProofSet shortest = MustSign("c", Msg("m"));
  EXPECT_TRUE(VerifyProof(b, "c", Msg("m"), shortest));

  struct Case {
    std::string context;
    Bytes message;
  };
  // One byte over each upper limit and an empty value at each lower limit; each is rejected by
  // both functions with the same text.
  const Case bad[] = {{std::string(129, 'c'), Msg("m")}, {"", Msg("m")}, {"c", {}}, {"c", Bytes(32769, 1)}};
  for (const Case& c : bad) {
    auto s = SignProof(b, Signer().secrets, c.context, c.message);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid proof context or message length");
    // Verification rejects on length before looking at the proof, so passing a proof that is valid
    // for other inputs makes no difference.
    auto v = VerifyProof(b, c.context, c.message, p);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "invalid proof context or message length");
  }
}

TEST(Proof, SignChecksTheSecretsFirst) {
  Secrets inconsistent = Signer().secrets;
  // Flipping a byte in the second half of the Ed25519 record makes the secrets' own Validate fail.
  inconsistent.Ed25519[63] ^= 1;
  // The context is also too long and the message empty, yet the secrets error wins, showing the
  // secrets are checked before the lengths.
  auto s = SignProof(Signer().bundle, inconsistent, std::string(129, 'c'), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Ed25519 secret record is internally inconsistent");

  // A fresh identity with the same subject and role still has a different certificate, which is
  // the first comparison to fail.
  Generated other = MustGenerate("alice", "admin");
  s = SignProof(Signer().bundle, other.secrets, kLabel, Msg("m"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "secret certificate does not match identity bundle");
}

TEST(Proof, VerifyFailures) {
  using Edit = std::function<void(ProofSet&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  const ProofSet good = MustSign();
  // Copies of the untouched entries, used to duplicate or transplant signatures and key IDs.
  const Signature ed = good.Signatures[0], ml = good.Signatures[1];
  // Each case makes one edit. The count, policy and context cases share one error because they are
  // checked together before any signature. In "two Ed25519" the first entry passes and the repeat
  // trips the duplicate flag. An Ed25519 signature in the ML-DSA-65 slot fails on its 64-byte
  // size. Algorithm names are case-sensitive and are quoted with escapes.
  const Case cases[] = {
      {"policy", [](ProofSet& p) { p.Policy = "classical-only"; }, "proof does not satisfy dual-required policy"},
      {"policy case", [](ProofSet& p) { p.Policy = "Classical+pqc-required"; }, "proof does not satisfy dual-required policy"},
      {"other context", [](ProofSet& p) { p.Context = "brantel other statement v1"; },
       "proof does not satisfy dual-required policy"},
      {"one signature", [](ProofSet& p) { p.Signatures.pop_back(); }, "proof does not satisfy dual-required policy"},
      {"no signatures", [](ProofSet& p) { p.Signatures.clear(); }, "proof does not satisfy dual-required policy"},
      {"three signatures", [&](ProofSet& p) { p.Signatures.push_back(ml); }, "proof does not satisfy dual-required policy"},
      {"Ed25519 bad alone", [](ProofSet& p) { p.Signatures[0].SignatureBytes[10] ^= 1; }, "invalid Ed25519 proof"},
      {"ML-DSA-65 bad alone", [](ProofSet& p) { p.Signatures[1].SignatureBytes[10] ^= 1; }, "invalid ML-DSA-65 proof"},
      {"both bad: Ed25519 first in list", [](ProofSet& p) {
         // Both signatures broken, in the default order: the Ed25519 entry is checked first, so
         // its error is reported.
         p.Signatures[0].SignatureBytes[0] ^= 1;
         p.Signatures[1].SignatureBytes[0] ^= 1;
       }, "invalid Ed25519 proof"},
      {"both bad: ML-DSA-65 first in list", [](ProofSet& p) {
         p.Signatures[0].SignatureBytes[0] ^= 1;
         p.Signatures[1].SignatureBytes[0] ^= 1;
         // After the swap the ML-DSA-65 entry comes first and its error is reported instead,
         // showing that errors follow list order.
         std::swap(p.Signatures[0], p.Signatures[1]);
       }, "invalid ML-DSA-65 proof"},
      {"two Ed25519", [&](ProofSet& p) { p.Signatures[1] = ed; }, "invalid Ed25519 proof"},
      {"two ML-DSA-65", [&](ProofSet& p) { p.Signatures[0] = ml; }, "invalid ML-DSA-65 proof"},
      {"Ed25519 key id", [&](ProofSet& p) { p.Signatures[0].KeyID = ml.KeyID; }, "invalid Ed25519 proof"},
      {"ML-DSA-65 key id", [&](ProofSet& p) { p.Signatures[1].KeyID = ed.KeyID; }, "invalid ML-DSA-65 proof"},
      {"Ed25519 63 bytes", [](ProofSet& p) { p.Signatures[0].SignatureBytes.pop_back(); }, "invalid Ed25519 proof"},
      {"Ed25519 65 bytes", [](ProofSet& p) { p.Signatures[0].SignatureBytes.push_back(0); }, "invalid Ed25519 proof"},
      {"ML-DSA-65 3308 bytes", [](ProofSet& p) { p.Signatures[1].SignatureBytes.pop_back(); }, "invalid ML-DSA-65 proof"},
      {"ML-DSA-65 3310 bytes", [](ProofSet& p) { p.Signatures[1].SignatureBytes.push_back(0); }, "invalid ML-DSA-65 proof"},
      {"Ed25519 signature in ML-DSA-65 slot", [&](ProofSet& p) { p.Signatures[1].SignatureBytes = ed.SignatureBytes; },
       "invalid ML-DSA-65 proof"},
      {"other algorithm", [](ProofSet& p) { p.Signatures[1].Algorithm = "RSA"; }, "unsupported proof algorithm \"RSA\""},
      {"algorithm case", [](ProofSet& p) { p.Signatures[0].Algorithm = "ed25519"; },
       "unsupported proof algorithm \"ed25519\""},
      {"algorithm quoted", [](ProofSet& p) { p.Signatures[0].Algorithm = "x\ty"; }, "unsupported proof algorithm \"x\\ty\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy of the good proof, so edits never leak between cases.
    ProofSet p = good;
    c.edit(p);
    auto st = VerifyProof(Signer().bundle, kLabel, Msg("the statement"), p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }

  ProofSet swapped = good;
  std::swap(swapped.Signatures[0], swapped.Signatures[1]);
  // Entry order is not part of the policy, so the swapped proof verifies.
  EXPECT_TRUE(VerifyProof(Signer().bundle, kLabel, Msg("the statement"), swapped)) << "ML-DSA-65 first is valid";
}

TEST(Proof, BoundToMessageContextAndSigner) {
  const Bundle& b = Signer().bundle;
  ProofSet p = MustSign();
  // One byte of the message: the Ed25519 signature is checked first.
  auto st = VerifyProof(b, kLabel, Msg("the statemenu"), p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid Ed25519 proof");

  // Verified under another label, with the proof's context rewritten to
  // match: the signatures were made for the first label.
  const std::string other_label = "brantel other statement v1";
  ProofSet relabelled = p;
  relabelled.Context = other_label;
  // Rewriting Context to match the new label passes the policy check, but the Ed25519 signature
  // covered the old label inside its domain message.
  st = VerifyProof(b, other_label, Msg("the statement"), relabelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid Ed25519 proof");
  // A valid Ed25519 signature for the new label still leaves the ML-DSA-65
  // one bound to the old label through its context string.
  ProofSet for_other = MustSign(other_label);
  // With a valid Ed25519 entry for the new label, the ML-DSA-65 entry still fails because its
  // context string was the old label.
  relabelled.Signatures[0] = for_other.Signatures[0];
  st = VerifyProof(b, other_label, Msg("the statement"), relabelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid ML-DSA-65 proof");

  // Another identity's bundle.
  Generated other = MustGenerate("alice", "admin");
  // Another identity's bundle rejects the proof at the first entry, the Ed25519 one.
  st = VerifyProof(other.bundle, kLabel, Msg("the statement"), p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid Ed25519 proof");
}

TEST(Proof, BundleIsValidatedWithoutTheClock) {
  // Expired long ago: proofs still verify.
  Generated old = MustGenerate("alice", "admin", 24h, WallTime(std::chrono::seconds(946684800)));
  auto p = SignProof(old.bundle, old.secrets, kLabel, Msg("m"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(VerifyProof(old.bundle, kLabel, Msg("m"), *p));

  Bundle broken = old.bundle;
  // Changing the keyset epoch breaks the bundle's own consistency, so the Validate error comes
  // back wrapped with the prefix and keeps its cause.
  broken.KeysetEpoch = 2;
  auto st = VerifyProof(broken, kLabel, Msg("m"), *p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid proof identity: endpoint certificate is not bound to the complete identity core");
  ASSERT_NE(st.error().Cause(), nullptr);
}

TEST(ValidateSecretsForBundle, Errors) {
  const Generated& g = Signer();
  EXPECT_TRUE(ValidateSecretsForBundle(g.bundle, g.secrets));

  Generated other = MustGenerate("alice", "admin");
  struct Case {
    const char* name;
    std::function<void(Bundle&, Secrets&)> edit;
    std::string error;
  };
  // The cases follow the order of checks: bundle, secrets, certificate, Ed25519 key, ML-DSA-65
  // key. When both bundle and secrets are broken, the bundle error wins. The ML-DSA-65 seed case
  // leaves the certificate and Ed25519 key matching, so only the last comparison fails.
  const Case cases[] = {
      {"bundle invalid", [](Bundle& b, Secrets&) { b.Role = "observer"; }, "invalid identity role \"observer\""},
      {"bundle before secrets", [](Bundle& b, Secrets& s) { b.Version = 3; s.Version = 0; },
       "unsupported identity bundle version 3"},
      {"secrets incomplete", [](Bundle&, Secrets& s) { s.MLDSA65Seed.resize(31); },
       "invalid or incomplete dual identity secret record"},
      {"secrets inconsistent", [](Bundle&, Secrets& s) { s.Ed25519[40] ^= 1; },
       "Ed25519 secret record is internally inconsistent"},
      {"another identity of the same subject", [&](Bundle&, Secrets& s) { s = other.secrets; },
       "secret certificate does not match identity bundle"},
      {"another Ed25519 key",
       [&](Bundle& b, Secrets& s) {
         s.Ed25519 = other.secrets.Ed25519;
         // Keeps the certificate comparison passing so that the Ed25519 key comparison is what
         // fails.
         s.CertificateDER = b.CertificateDER;
       },
       "Ed25519 private key does not match identity bundle"},
      {"another ML-DSA-65 seed", [&](Bundle&, Secrets& s) { s.MLDSA65Seed = other.secrets.MLDSA65Seed; },
       "ML-DSA-65 private key does not match identity bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh copies of the good bundle and secrets.
    Bundle b = g.bundle;
    Secrets s = g.secrets;
    c.edit(b, s);
    auto st = ValidateSecretsForBundle(b, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(ProofSetCodec, KeysAndJSONForm) {
  ProofSet p = MustSign();
  codec::Json j = codec::ToJSON(p);
  std::vector<std::string> names;
  // JSON field names come from Fields() and appear in declaration order.
  for (const auto& [k, v] : j.items()) names.push_back(k);
  EXPECT_THAT(names, ::testing::ElementsAre("policy", "context", "signatures"));
  std::vector<std::string> sig_names;
  for (const auto& [k, v] : j["signatures"][0].items()) sig_names.push_back(k);
  EXPECT_THAT(sig_names, ::testing::ElementsAre("algorithm", "key_id", "bytes"));
  ProofSet back;
  // A strict-mode parse of the generated JSON must give back an equal ProofSet.
  ASSERT_TRUE(codec::FromJSON(j, back, codec::JSONMode::kStrict));
  EXPECT_EQ(back, p);

  // CBOR: a map of keys 1, 2, 3; the signatures an array of maps 1, 2, 3.
  auto enc = codec::Marshal(p);
  ASSERT_TRUE(enc);
  // The CBOR form uses the integer field numbers as map keys: key 1 holds the policy and key 3 the
  // array of two signature maps.
  auto v = codec::DecodeStrict(*enc);
  ASSERT_TRUE(v);
  ASSERT_NE(v->Find(1), nullptr);
  EXPECT_EQ(v->Find(1)->Str(), "classical+pqc-required");
  ASSERT_NE(v->Find(3), nullptr);
  ASSERT_EQ(v->Find(3)->Items().size(), 2u);
  // The second signature's bytes field is the 3309-byte ML-DSA-65 signature.
  EXPECT_EQ(v->Find(3)->Items()[1].Find(3)->ByteSpan().size(), 3309u);
}

TEST(MLDSAPrivateFromSeed, MatchesTheBundleKey) {
  const Generated& g = Signer();
  auto kp = MLDSAPrivateFromSeed(g.secrets.MLDSA65Seed);
  // The derived public key must equal the bundle's ML-DSA-65 key, and the secret key must be 4032
  // bytes.
  EXPECT_EQ(kp.public_key, g.bundle.PQKey()->KeyBytes);
  EXPECT_EQ(kp.secret_key.size(), 4032u);
}

}  // namespace
}  // namespace brantel::identity
