/*
 * Tests the ML-DSA-65 and ML-KEM-768 wrappers in several ways. Known-answer checks derive keys and
 * signatures from fixed seeds and randomness and compare their SHA-256 digests with expected
 * values. Round trips use fresh randomness, and other tests reject altered messages, contexts,
 * keys and signatures. Further tests cover exact input-length and encoding errors, implicit
 * rejection of a changed ciphertext, and a link-level check that the Keccak helpers are not
 * exported under common names.
 */
#include "third_party/pqclean/pq.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <string>

// If the Keccak helpers of the post-quantum code leaked under their common
// names, these weak references would resolve to them.
extern "C" {
// Declared weak so the test links even when no such symbol exists; an unresolved weak reference
// has a null address, which the last test checks.
__attribute__((weak)) void shake256(uint8_t*, size_t, const uint8_t*, size_t);
__attribute__((weak)) void sha3_256(uint8_t*, const uint8_t*, size_t);
}

namespace brantel::pq {
namespace {

// Reduces kilobyte-sized keys and signatures to 64 hex characters so that each expected value fits
// on one line.
std::string Sha256Hex(std::span<const uint8_t> b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  std::string out;
  char buf[3];
  for (uint8_t x : d) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    out += buf;
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    out += buf;
  }
  return out;
}

// Returns the bytes 0, 1, ..., N-1; for N = 64 the last byte is 63, so no value wraps.
template <size_t N>
std::array<uint8_t, N> Counting() {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}

// Views the characters of s without copying them, so s must outlive the returned span.
std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Expected values computed with an independent implementation
// (@noble/post-quantum) from the same seeds and randomness.
TEST(MLDSA65, KnownAnswersFromSeed) {
  auto kp = MLDSA65KeyFromSeed(Counting<32>());
  ASSERT_EQ(kp.public_key.size(), kMLDSA65PublicKeySize);
  ASSERT_EQ(kp.secret_key.size(), kMLDSA65SecretKeySize);
  EXPECT_EQ(Sha256Hex(kp.public_key), "d666806e11cee19a7c989f7445f90dd419cf4d2d51db8c0fdb4c0f0a542238c9");
  EXPECT_EQ(Sha256Hex(kp.secret_key), "9f123f3e3a5652f5582cacdb942721a5392c8cac1e28f7ab7a996cd41d5f3522");

  std::array<uint8_t, 32> zero{};
  // Two different fixed randomness values each give their own known signature, which shows that
  // rnd reaches the signer.
  auto sig = MLDSA65SignWithRandomness(kp.secret_key, Text("abc"), "ctx", zero);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_EQ(Sha256Hex(*sig), "299079884554dc009fe119b50bef396b027ec092fe90400d7c030f10f7192c99");
  std::array<uint8_t, 32> a5;
  a5.fill(0xa5);
  sig = MLDSA65SignWithRandomness(kp.secret_key, Text("abc"), "ctx", a5);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(Sha256Hex(*sig), "d7d66d35c100463529db64dbdcc505e41191b1e63f44072028c60db4d91919d5");
  EXPECT_TRUE(MLDSA65Verify(kp.public_key, Text("abc"), "ctx", *sig));
}

TEST(MLDSA65, HedgedSignaturesDifferAndVerify) {
  auto kp = MLDSA65KeyFromSeed(Counting<32>());
  auto s1 = MLDSA65Sign(kp.secret_key, Text("message"), "label v1");
  auto s2 = MLDSA65Sign(kp.secret_key, Text("message"), "label v1");
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->size(), kMLDSA65SignatureSize);
  // Each hedged call draws fresh randomness, so two signatures over identical inputs differ while
  // both still verify.
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(MLDSA65Verify(kp.public_key, Text("message"), "label v1", *s1));
  EXPECT_TRUE(MLDSA65Verify(kp.public_key, Text("message"), "label v1", *s2));
}

TEST(MLDSA65, VerifyRejects) {
  auto kp = MLDSA65KeyFromSeed(Counting<32>());
  std::array<uint8_t, 32> other_seed{};
  other_seed[0] = 1;
  auto other = MLDSA65KeyFromSeed(other_seed);
  EXPECT_NE(kp.public_key, other.public_key);
  auto sig = MLDSA65Sign(kp.secret_key, Text("message"), "label");
  ASSERT_TRUE(sig);

  // Each case below changes one input from the valid set. The length cases use 3308 and 1951, one
  // short of the required sizes, and 256, one over the context limit.
  Bytes flipped = *sig;
  flipped[100] ^= 1;
  Bytes bad_pk = kp.public_key;
  bad_pk[40] ^= 1;
  // labeL differs from label only in the case of one letter, and the empty context is distinct
  // from any non-empty one.
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("message"), "labeL", *sig)) << "other context";
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("message"), "", *sig)) << "empty context";
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("messagf"), "label", *sig)) << "other message";
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("message"), "label", flipped)) << "flipped signature";
  EXPECT_FALSE(MLDSA65Verify(bad_pk, Text("message"), "label", *sig)) << "flipped key";
  EXPECT_FALSE(MLDSA65Verify(other.public_key, Text("message"), "label", *sig)) << "other key";
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("message"), "label", std::span(*sig).first(3308)));
  EXPECT_FALSE(MLDSA65Verify(std::span(kp.public_key).first(1951), Text("message"), "label", *sig));
  EXPECT_FALSE(MLDSA65Verify(kp.public_key, Text("message"), std::string(256, 'x'), *sig));
}

TEST(MLDSA65, SignInputErrors) {
  auto kp = MLDSA65KeyFromSeed(Counting<32>());
  // 4031 bytes is one short of the required size, so the wrapper fails before reaching PQClean.
  auto r = MLDSA65Sign(std::span(kp.secret_key.span()).first(4031), Text("m"), "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-DSA-65 secret key must be 4032 bytes");
  r = MLDSA65Sign(kp.secret_key, Text("m"), std::string(256, 'c'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-DSA-65 context is longer than 255 bytes");
  // 255 bytes is the longest context the standard allows.
  r = MLDSA65Sign(kp.secret_key, Text("m"), std::string(255, 'c'));
  ASSERT_TRUE(r);
  EXPECT_TRUE(MLDSA65Verify(kp.public_key, Text("m"), std::string(255, 'c'), *r));
}

TEST(MLKEM768, KnownAnswersFromSeed) {
  // Seed bytes 0..63 give d = 0..31 and z = 32..63.
  auto kp = MLKEM768KeyFromSeed(Counting<64>());
  EXPECT_EQ(Sha256Hex(kp.encapsulation_key), "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9");
  EXPECT_EQ(Sha256Hex(kp.decapsulation_key), "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5");
  std::array<uint8_t, 32> m;
  m.fill(1);
  auto enc = MLKEM768EncapsulateWithRandomness(kp.encapsulation_key, m);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(Sha256Hex(enc->ciphertext), "01e49bd8800b367fd87b5d61842ca5cc2ca6536a6591a84354ea3db248be928b");
  EXPECT_EQ(Hex(enc->shared_secret), "c34ea3b050de964fa116b3e19c33343edc3ef679a39b5ba16b205db95f384cbb");
  auto ss = MLKEM768Decapsulate(kp.decapsulation_key, enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(Hex(*ss), Hex(enc->shared_secret));
}

TEST(MLKEM768, RandomRoundTripAndImplicitRejection) {
  auto kp = MLKEM768GenerateKey();
  auto kp2 = MLKEM768GenerateKey();
  EXPECT_NE(kp.encapsulation_key, kp2.encapsulation_key);
  auto e1 = MLKEM768Encapsulate(kp.encapsulation_key);
  auto e2 = MLKEM768Encapsulate(kp.encapsulation_key);
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1->ciphertext, e2->ciphertext);
  auto ss = MLKEM768Decapsulate(kp.decapsulation_key, e1->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(Hex(*ss), Hex(e1->shared_secret));

  // A modified ciphertext decapsulates to a different secret, the same one
  // every time (implicit rejection), never an error.
  Bytes ct = e1->ciphertext;
  // Flipping one bit makes the re-encryption check inside decapsulation fail. The result is then
  // the implicit-rejection secret derived from z and the ciphertext, so repeating the call gives
  // the same value.
  ct[7] ^= 0x40;
  auto r1 = MLKEM768Decapsulate(kp.decapsulation_key, ct);
  auto r2 = MLKEM768Decapsulate(kp.decapsulation_key, ct);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(Hex(*r1), Hex(e1->shared_secret));
  EXPECT_EQ(Hex(*r1), Hex(*r2));
}

TEST(MLKEM768, EncapsulationKeyCheck) {
  auto kp = MLKEM768KeyFromSeed(Counting<64>());
  EXPECT_TRUE(MLKEM768CheckEncapsulationKey(kp.encapsulation_key));

  // Coefficient 0 is bytes 0 and the low nibble of 1; coefficient 1 is the
  // high nibble of byte 1 and byte 2. 0xfff >= q; q - 1 = 0xd00 is fine.
  Bytes ek = kp.encapsulation_key;
  // Sets coefficient 0 to 0xfff = 4095, which is above q = 3329, while keeping the high nibble of
  // byte 1 that belongs to coefficient 1.
  ek[0] = 0xff;
  ek[1] = (ek[1] & 0xf0) | 0x0f;
  auto st = MLKEM768CheckEncapsulationKey(ek);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ML-KEM-768 encapsulation key is not a valid encoding");
  // Encapsulate runs the same check, so the bad key is refused there too.
  EXPECT_FALSE(MLKEM768Encapsulate(ek));

  // The last coefficient (bytes 1150..1151): exactly q is refused, q - 1 passes.
  ek = kp.encapsulation_key;
  unsigned q = 3329;
  // The high nibble of byte 1150 holds the low 4 bits of the last coefficient and byte 1151 holds
  // its upper 8 bits. For q = 3329 = 0xd01 that is a nibble of 0x1 and a byte of 0xd0.
  ek[1150] = static_cast<uint8_t>((ek[1150] & 0x0f) | ((q & 0x0f) << 4));
  ek[1151] = static_cast<uint8_t>(q >> 4);
  EXPECT_FALSE(MLKEM768CheckEncapsulationKey(ek));
  // 3328 = 0xd00 is the largest value the check accepts.
  q = 3328;
  ek[1150] = static_cast<uint8_t>((ek[1150] & 0x0f) | ((q & 0x0f) << 4));
  ek[1151] = static_cast<uint8_t>(q >> 4);
  EXPECT_TRUE(MLKEM768CheckEncapsulationKey(ek));

  // The seed rho is not coefficients: any bytes pass.
  ek = kp.encapsulation_key;
  // Bytes 1152..1183 are rho, which the decoding loop of the check never reads.
  for (size_t i = 1152; i < ek.size(); ++i) ek[i] = 0xff;
  EXPECT_TRUE(MLKEM768CheckEncapsulationKey(ek));

  // A 1183-byte key fails the length check before any decoding.
  st = MLKEM768CheckEncapsulationKey(std::span(kp.encapsulation_key).first(1183));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ML-KEM-768 encapsulation key must be 1184 bytes");
}

TEST(MLKEM768, DecapsulationInputChecks) {
  auto kp = MLKEM768KeyFromSeed(Counting<64>());
  auto enc = MLKEM768Encapsulate(kp.encapsulation_key);
  ASSERT_TRUE(enc);
  auto r = MLKEM768Decapsulate(kp.decapsulation_key, std::span(enc->ciphertext).first(1087));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-KEM-768 ciphertext must be 1088 bytes");
  r = MLKEM768Decapsulate(kp.decapsulation_key.span().first(2399), enc->ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-KEM-768 decapsulation key must be 2400 bytes");
  Bytes dk = kp.decapsulation_key.Copy();
  // Byte 1162 lies in the embedded encapsulation key (bytes 1152..2335), so its recomputed
  // SHA3-256 no longer matches the stored hash.
  dk[1152 + 10] ^= 1;  // the embedded encapsulation key no longer matches its hash
  r = MLKEM768Decapsulate(dk, enc->ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-KEM-768 decapsulation key is inconsistent");
}

TEST(PQClean, KeccakHelpersAreNotExportedUnderCommonNames) {
  // The weak declarations resolve to null only if no linked object defines these names.
  EXPECT_EQ(&shake256, nullptr);
  EXPECT_EQ(&sha3_256, nullptr);
}

}  // namespace
}  // namespace brantel::pq
