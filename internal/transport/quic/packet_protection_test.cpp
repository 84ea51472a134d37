// The packet protection against the sample protection of RFC 9001's
// appendix A: Initial keys, the server's protected Initial packet (AES-GCM
// and AES header protection) and the ChaCha20-Poly1305 short header packet
// with its key update.
#include "internal/transport/quic/packet_protection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/base/encoding.h"
#include "internal/transport/quic/internal.h"

namespace brantel::transport::icequic {
namespace {

// Decodes a hex literal. A malformed literal fails the current test, naming the literal, and
// yields empty bytes, so the comparisons that follow fail instead of the decode going unnoticed.
Bytes H(std::string_view hex) {
  auto s = base::HexDecode(hex);
  EXPECT_TRUE(s) << hex;
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

// Hex text makes a mismatch readable in the failure message and lets expectations be plain string
// literals.
std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The nonce of packet number `pn` (RFC 9001 section 5.3).
Bytes Nonce(const Bytes& iv, uint64_t pn) {
  Bytes n = iv;
  // XORs the packet number, big-endian, into the last eight bytes of the IV. With the ChaCha
  // test's IV e0459b3474bdd0e44a41c144 and pn 654360564 (0x2700bff4), the tail 4a41c144 becomes
  // 6d417eb0.
  for (size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  return n;
}

// Protects a packet whose unprotected header ends with a packet number of
// `pn_len` bytes, as a sender does: AEAD over the payload with the header
// as associated data, then the header mask from the sample.
Bytes Protect(const Cipher& cipher, const PacketKeys& keys, Bytes header, size_t pn_len, uint64_t pn,
              const Bytes& payload) {
  auto aead = NewAeadContext(cipher, keys.key, true);
  auto hp = NewHeaderContext(cipher, keys.hp);
  EXPECT_TRUE(aead && hp);
  // Without both contexts nothing can be sealed; the empty result makes the caller's comparison
  // fail.
  if (!aead || !hp) return {};
  Bytes out = header;
  // Room for the header, the ciphertext and the 16-byte tag. Seal writes ciphertext and tag right
  // after the header, which it also takes as associated data.
  out.resize(header.size() + payload.size() + kAeadTagSize);
  EXPECT_TRUE(Seal(out.data() + header.size(), *aead, payload, Nonce(keys.iv, pn), header));
  // The unprotected header ends with the packet number, so that number starts pn_len bytes before
  // the header's end.
  const size_t pn_offset = header.size() - pn_len;
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  // The sample starts four bytes past the packet number's start whatever pn_len is. The sample
  // therefore covers ciphertext even when the number is shorter than four bytes.
  EXPECT_TRUE(HeaderMask(mask, cipher, *hp,
                         std::span<const uint8_t, NGTCP2_HP_SAMPLELEN>(out.data() + pn_offset + 4, NGTCP2_HP_SAMPLELEN)));
  // A set top bit marks a long header, whose low four bits are masked; a short header has five
  // bits masked.
  out[0] ^= mask[0] & ((out[0] & 0x80) ? 0x0f : 0x1f);
  // Mask byte 0 went to the first byte, so the packet number bytes take mask bytes 1 through
  // pn_len.
  for (size_t i = 0; i < pn_len; ++i) out[pn_offset + i] ^= mask[1 + i];
  // The receiver's side: the payload opens again with the same keys.
  auto open = NewAeadContext(cipher, keys.key, false);
  EXPECT_TRUE(open);
  if (open) {
    Bytes plain(payload.size());
    EXPECT_TRUE(Open(plain.data(), *open, {out.data() + header.size(), payload.size() + kAeadTagSize},
                     Nonce(keys.iv, pn), header));
    EXPECT_EQ(plain, payload);
    // Flipping one bit of the ciphertext must make the tag check in Open fail.
    Bytes tampered(out.begin() + static_cast<long>(header.size()), out.end());
    tampered[0] ^= 1;
    EXPECT_FALSE(Open(plain.data(), *open, tampered, Nonce(keys.iv, pn), header)) << "a changed byte must not open";
    FreeAeadContext(*open);
  }
  FreeAeadContext(*aead);
  FreeHeaderContext(*hp);
  return out;
}

TEST(PacketProtectionTest, InitialKeysOfTheSampleConnection) {
  // The client's chosen destination connection ID, from which both directions' Initial secrets
  // follow.
  auto secrets = DeriveInitialSecrets(H("83987db708c8b0e3"));
  ASSERT_TRUE(secrets);
  EXPECT_EQ(Hex(secrets->client), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
  EXPECT_EQ(Hex(secrets->server), "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a");
  struct Case {
    const Bytes* secret;
    const char *key, *iv, *hp;
  };
  const Case cases[] = {
      {&secrets->client, "1f5618da7f60945e5304e2d190aad669", "fac4e652c3ad6264f57e9f16", "9f85704d913fb1acd8452a9444998d44"},
      {&secrets->server, "cf3387e508d8f1cd226d14f0c5eb063d", "0aa97eb853db4e6a72379aeb", "c2fbb82d5170d00faf99c70f9ef5332f"},
  };
  // Each direction's secret expands separately into its own key, IV and header protection key.
  for (const auto& c : cases) {
    auto keys = DerivePacketKeys(InitialCipher(), *c.secret);
    ASSERT_TRUE(keys);
    EXPECT_EQ(Hex(keys->key), c.key);
    EXPECT_EQ(Hex(keys->iv), c.iv);
    EXPECT_EQ(Hex(keys->hp), c.hp);
  }
}

TEST(PacketProtectionTest, HeaderMasksOfTheSampleInitialPackets) {
  auto secrets = DeriveInitialSecrets(H("83987db708c8b0e3"));
  ASSERT_TRUE(secrets);
  struct Case {
    const Bytes* secret;
    const char *sample, *mask;
  };
  const Case cases[] = {
      {&secrets->client, "d1517c37dc8989bd1a8063e6573030a0", "437b9aec36"},
      {&secrets->server, "2c11da9300480726fe36935dd9042ea0", "2ec0d8356a"},
  };
  for (const auto& c : cases) {
    auto keys = DerivePacketKeys(InitialCipher(), *c.secret);
    ASSERT_TRUE(keys);
    auto hp = NewHeaderContext(InitialCipher(), keys->hp);
    ASSERT_TRUE(hp);
    Bytes sample = H(c.sample);
    uint8_t mask[NGTCP2_HP_SAMPLELEN];
    // The sample is taken straight from the expected values rather than from a packet, which
    // isolates the mask computation.
    ASSERT_TRUE(HeaderMask(mask, InitialCipher(), *hp, std::span<const uint8_t, NGTCP2_HP_SAMPLELEN>(sample.data(), 16)));
    // Only the first NGTCP2_HP_MASKLEN bytes of the mask are compared; the expected strings have
    // five bytes each.
    EXPECT_EQ(Hex({mask, NGTCP2_HP_MASKLEN}), c.mask);
    FreeHeaderContext(*hp);
  }
}

TEST(PacketProtectionTest, ServerInitialPacketOfTheSample) {
  auto secrets = DeriveInitialSecrets(H("83987db708c8b0e3"));
  ASSERT_TRUE(secrets);
  auto keys = DerivePacketKeys(InitialCipher(), secrets->server);
  ASSERT_TRUE(keys);
  const Bytes payload = H(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00"
      "330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
  // A long header whose last two bytes are the packet number, 1. Protect masks those two bytes and
  // seals the payload behind the header.
  const Bytes packet = Protect(InitialCipher(), *keys, H("c1000000010008f067a5502a4262b50040750001"), 2, 1, payload);
  EXPECT_EQ(Hex(packet),
            "cf000000010008f067a5502a4262b5004075c0d95a482c11da9300480726fe36935dd9042ea0f37a1c69797554780bb38cc5a99f5ede"
            "4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06e"
            "dbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
}

TEST(PacketProtectionTest, ChaChaShortHeaderPacketAndKeyUpdate) {
  const Cipher* chacha = CipherForSuite(0x1303);
  ASSERT_NE(chacha, nullptr);
  const Bytes secret = H("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto keys = DerivePacketKeys(*chacha, secret);
  ASSERT_TRUE(keys);
  EXPECT_EQ(Hex(keys->key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(Hex(keys->iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(Hex(keys->hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // The next key phase's secret comes from the current one through the "quic ku" label at the
  // hash's length of 32 bytes.
  auto ku = HkdfExpandLabel(chacha->md, secret, "quic ku", 32);
  ASSERT_TRUE(ku);
  EXPECT_EQ(Hex(*ku), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  EXPECT_EQ(Hex(Nonce(keys->iv, 654360564)), "e0459b3474bdd0e46d417eb0");
  // A four-byte short header whose last three bytes carry the packet number, with a one-byte
  // payload. The packet is short enough that the sample reaches into the tag.
  const Bytes packet = Protect(*chacha, *keys, H("4200bff4"), 3, 654360564, H("01"));
  EXPECT_EQ(Hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

TEST(PacketProtectionTest, SuitesQuicCanUse) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    const Cipher* c = CipherForSuite(suite);
    ASSERT_NE(c, nullptr) << suite;
    EXPECT_EQ(c->suite, suite);
  }
  // Only the three suites listed above map to a Cipher; any other value, zero included, yields
  // nullptr.
  EXPECT_EQ(CipherForSuite(0x1304), nullptr) << "CCM is not offered";
  EXPECT_EQ(CipherForSuite(0), nullptr);
}

}  // namespace
}  // namespace brantel::transport::icequic
