/*
 * Checks the SHA-256 helper against published digests, including one input split into parts. It
 * also checks that the strict Ed25519 verifier and the public key check accept the published test
 * keys and signatures. They must refuse altered messages, keys and signatures, wrong lengths, and
 * small-order or non-canonical keys. Test data is written as hex and turned into bytes by Bytes.
 */
#include "internal/base/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace brantel::base {
namespace {

// Encodes the digest as hex text so it can be compared with the published digests written as
// strings.
std::string Hex(const Sha256Digest& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256, KnownAnswersWholeAndInParts) {
  // FIPS 180-2 examples, and the empty message.
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string long_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Hex(Sha256(long_text)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::vector<uint8_t> bytes(long_text.begin(), long_text.end());
  const std::span<const uint8_t> all(bytes);
  // The span overload and the string_view overload must give the same digest for the same bytes.
  EXPECT_EQ(Sha256(all), Sha256(long_text));
  // Splitting after three bytes, with an empty part in between, must not change the digest: parts
  // are hashed one after another and an empty part adds nothing.
  EXPECT_EQ(Sha256({all.first(3), all.subspan(3, 0), all.subspan(3)}), Sha256(long_text));
}

// A malformed hex literal fails the test, naming the text, and yields empty bytes, so a broken
// case cannot pass unnoticed.
std::vector<uint8_t> Bytes(std::string_view hex) {
  auto raw = HexDecode(hex);
  EXPECT_TRUE(raw.has_value()) << hex;
  return raw ? std::vector<uint8_t>(raw->begin(), raw->end()) : std::vector<uint8_t>{};
}

TEST(Ed25519VerifyStrict, AcceptsOnlyTheSignedMessageUnderCanonicalKeys) {
  // RFC 8032, section 7.1, tests 1 and 2.
  const std::string key1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string sig1 =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
  const std::string key2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  const std::string sig2 =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  // The identity point as the key, and R = identity, S = 0: a "signature"
  // that holds for every message under libcrypto, which must not pass here.
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string zero(64, '0');
  std::string flipped = sig1;
  // Changes one hex digit in the first half of the signature while keeping its length, so only its
  // content is wrong.
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string key, message, signature;
    bool ok;
  } cases[] = {
      {"test 1, empty message", key1, "", sig1, true},
      {"test 2, one byte", key2, "72", sig2, true},
      {"another message", key1, "00", sig1, false},
      {"another key", key2, "", sig1, false},
      {"one signature bit flipped", key1, "", flipped, false},
      {"signature one byte short", key1, "", sig1.substr(0, 126), false},
      {"signature one byte long", key1, "", sig1 + "00", false},
      {"empty signature", key1, "", "", false},
      {"small-order key, trivial signature", identity, "", identity + zero, false},
      {"small-order key, trivial signature, a message", identity, "72", identity + zero, false},
  };
  for (const auto& c : cases) {
    const auto key = Bytes(c.key);
    // Every key must decode to exactly 32 bytes before the fixed-extent span is formed over its
    // data.
    ASSERT_EQ(key.size(), 32u) << c.name;
    const auto message = Bytes(c.message);
    const auto signature = Bytes(c.signature);
    // The message and signature vectors convert to spans of any length, so this calls the byte
    // overload directly.
    EXPECT_EQ(Ed25519VerifyStrict(std::span<const uint8_t, 32>(key.data(), 32), message, signature), c.ok) << c.name;
  }
}

TEST(Ed25519PublicKeyIsValid, OnlyKeysOfThePrimeOrderGroupInCanonicalForm) {
  struct Case {
    const char* name;
    std::string key;
    bool ok;
  } cases[] = {
      // RFC 8032, section 7.1, tests 1 and 2.
      {"test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"test 2 key", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"the identity point", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"the identity point written as p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"the point of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"all zero (a point of order 4)", std::string(64, '0'), false},
      {"test 1 key plus the point of order 2", "16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5", false},
  };
  // Each refused key here differs from an accepted one only in group order or encoding, which the
  // check must tell apart.
  for (const auto& c : cases) {
    const auto key = Bytes(c.key);
    ASSERT_EQ(key.size(), 32u) << c.name;
    EXPECT_EQ(Ed25519PublicKeyIsValid(std::span<const uint8_t, 32>(key.data(), 32)), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace brantel::base
