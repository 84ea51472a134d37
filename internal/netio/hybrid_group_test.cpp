/*
 * Tests the X25519MLKEM768 key exchange at two levels: the pure functions, checked for wire sizes,
 * agreement, agreement with an external Node.js oracle, refusal of malformed shares and implicit
 * rejection of a tampered ciphertext; and the provider, driven through the EVP calls libssl makes.
 * Fixed inputs come from Filled, so the oracle and the C++ side see the same bytes.
 * EnsureHybridGroup must have succeeded before any EVP context is created by name.
 */
#include "internal/netio/hybrid_group_internal.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace brantel::netio {
namespace {

// Lowercase hex, two digits per byte, high nibble first. It gives readable failure messages and
// the arguments passed to the oracle.
std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Deterministic test bytes start, start+7, start+14 and so on, wrapping mod 256; Filled<4>(1) is
// 01 08 0f 16.
template <size_t N>
std::array<uint8_t, N> Filled(uint8_t start) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i * 7);
  return a;
}

// Same seeds as the known-answer test. EXPECT is used rather than ASSERT because gtest's ASSERT
// macros need a function returning void.
HybridClientKey FixedClientKey() {
  auto seed = Filled<64>(1);
  auto x = Filled<32>(2);
  auto key = HybridClientKeyFromSeeds(seed, x);
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Runs the command through the shell and returns everything it wrote to stdout, or an empty string
// if popen failed. A nonzero exit status is reported as a test failure, but the output is still
// returned.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Fresh randomness on both sides; the only checks are the sizes and that both sides derive the
// same 64 bytes.
TEST(HybridGroup, WireSizesAndAgreement) {
  auto client = HybridGenerateClientKey();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->Share().size(), kHybridClientShareSize);
  EXPECT_EQ(kHybridClientShareSize, 1216u);
  auto server = HybridEncapsulate(client->Share());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  EXPECT_EQ(server->share.size(), 1120u);
  EXPECT_EQ(server->secret.size(), 64u);
  auto secret = HybridDecapsulate(*client, server->share);
  ASSERT_TRUE(secret.has_value()) << secret.error().Text();
  EXPECT_EQ(Hex(*secret), Hex(server->secret));
}

TEST(HybridGroup, KnownAnswersMatchIndependentImplementation) {
  auto seed = Filled<64>(1);
  auto x = Filled<32>(2);
  auto m = Filled<32>(3);
  auto sx = Filled<32>(4);
  // The oracle gets the node_modules directory and four hex arguments: the ML-KEM seed, the client
  // X25519 private key, the encapsulation message and the server X25519 private key. It prints a
  // JSON object with client_share, server_share, server_secret and client_secret.
  const std::string cmd = std::string("node ") + BRANTEL_SOURCE_DIR + "/internal/netio/testdata/hybrid_oracle.mjs " +
                          BRANTEL_NODE_MODULES + " " + Hex(seed) + " " + Hex(x) + " " + Hex(m) + " " + Hex(sx);
  // nlohmann::json::parse throws on output that is not JSON, such as an empty string from a failed
  // popen, so the test then fails with an exception.
  auto oracle = nlohmann::json::parse(RunCommand(cmd));

  auto client = HybridClientKeyFromSeeds(seed, x);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(Hex(client->Share()), oracle["client_share"].get<std::string>());
  auto server = HybridEncapsulate(client->Share(), m, sx);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  EXPECT_EQ(Hex(server->share), oracle["server_share"].get<std::string>());
  EXPECT_EQ(Hex(server->secret), oracle["server_secret"].get<std::string>());
  auto secret = HybridDecapsulate(*client, server->share);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(Hex(*secret), oracle["client_secret"].get<std::string>());
  // The oracle's two sides must agree with each other, not only with this code.
  EXPECT_EQ(oracle["client_secret"], oracle["server_secret"]);
}

TEST(HybridGroup, RefusesWrongLengths) {
  auto client = FixedClientKey();
  auto share = client.Share();
  // 1184 is the ML-KEM key alone, 1215 and 1217 are one byte off, and 1120 is the server share
  // size.
  for (size_t len : {size_t{0}, size_t{1184}, size_t{1215}, size_t{1217}, size_t{1120}}) {
    // A prefix of the real share, padded with 0x11 up to len. For 1217 that is the whole share
    // plus one 0x11 byte.
    std::vector<uint8_t> bad(share.begin(), share.begin() + std::min(len, share.size()));
    bad.resize(len, 0x11);
    auto r = HybridEncapsulate(bad);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().Text(), "X25519MLKEM768: client key share must be 1216 bytes");
  }
  auto server = HybridEncapsulate(share);
  ASSERT_TRUE(server.has_value());
  // 1088 is the ciphertext alone and 1216 is the client share size.
  for (size_t len : {size_t{0}, size_t{1088}, size_t{1119}, size_t{1121}, size_t{1216}}) {
    std::vector<uint8_t> bad(server->share.begin(), server->share.begin() + std::min(len, server->share.size()));
    bad.resize(len, 0x22);
    auto r = HybridDecapsulate(client, bad);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().Text(), "X25519MLKEM768: server key share must be 1120 bytes");
  }
}

// ML-KEM packs two 12-bit coefficients into three bytes. The first is byte0 | (low nibble of
// byte1) << 8. The 1184-byte key is 3×256 coefficients (1152 bytes) followed by 32 bytes of rho,
// so the last triple starts at 1149. 3329 is q and 4095 is the largest 12-bit value.
TEST(HybridGroup, RefusesEncapsulationKeyCoefficientAtOrAboveQ) {
  auto share = FixedClientKey().Share();
  struct Case {
    size_t byte;       // where the 12-bit coefficient pair starts
    uint16_t first;    // value forced into the first coefficient
  } cases[] = {{0, 3329}, {0, 4095}, {1149, 3329}};  // 1149: the last pair before rho
  for (const auto& c : cases) {
    auto bad = share;
    // The low 8 bits go into the first byte and the top 4 bits into the low nibble of the next
    // byte, keeping its high nibble, which belongs to the second coefficient. For 3329 = 0xD01
    // that is 0x01 and nibble 0xD.
    bad[c.byte] = static_cast<uint8_t>(c.first & 0xff);
    bad[c.byte + 1] = static_cast<uint8_t>((bad[c.byte + 1] & 0xf0) | (c.first >> 8));
    auto r = HybridEncapsulate(bad);
    ASSERT_FALSE(r.has_value()) << c.byte << " " << c.first;
    EXPECT_EQ(r.error().Text(), "X25519MLKEM768: ML-KEM-768 encapsulation key is not a valid encoding");
  }
  // 3328 = q - 1 is still a valid coefficient.
  auto edge = share;
  // 3328 = 0xD00: byte 0x00 and nibble 0xD.
  edge[0] = 3328 & 0xff;
  edge[1] = static_cast<uint8_t>((edge[1] & 0xf0) | (3328 >> 8));
  EXPECT_TRUE(HybridEncapsulate(edge).has_value());
}

TEST(HybridGroup, TamperedCiphertextGivesDifferentSecret) {
  auto client = FixedClientKey();
  auto server = HybridEncapsulate(client.Share());
  ASSERT_TRUE(server.has_value());
  // Flips a bit in the first, a middle and the last byte (1087) of the 1088-byte ciphertext; the
  // X25519 part that follows is left alone.
  for (size_t at : {size_t{0}, size_t{500}, size_t{1087}}) {
    auto bad = server->share;
    bad[at] ^= 0x01;
    auto secret = HybridDecapsulate(client, bad);
    // Implicit rejection: a secret, but not the server's; the X25519 half
    // is untouched.
    ASSERT_TRUE(secret.has_value()) << at;
    ASSERT_EQ(secret->size(), 64u);
    // Per the layout, the first 32 bytes are the ML-KEM secret and the last 32 the X25519 secret.
    EXPECT_NE(Hex(secret->span().first(32)), Hex(server->secret.span().first(32))) << at;
    EXPECT_EQ(Hex(secret->span().subspan(32)), Hex(server->secret.span().subspan(32))) << at;
  }
}

TEST(HybridGroup, RefusesLowOrderX25519Share) {
  auto client = FixedClientKey();
  auto share = client.Share();
  // Bytes 1184 onward are the client's X25519 public key.
  std::fill(share.begin() + 1184, share.end(), 0);  // the all-zero point
  auto r = HybridEncapsulate(share);
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix; the rest of the text varies
  // with the X25519 failure.
  EXPECT_EQ(r.error().Text().rfind("X25519MLKEM768: X25519 key agreement", 0), 0u) << r.error().Text();
}

// The provider as libssl drives it, through the EVP interface.
TEST(HybridProvider, KeyExchangeThroughEvp) {
  ASSERT_TRUE(EnsureHybridGroup().has_value());
  ASSERT_TRUE(EnsureHybridGroup().has_value());  // idempotent

  // A null library context means the default one, where EnsureHybridGroup registered the provider.
  EVP_PKEY_CTX* gctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519MLKEM768", nullptr);
  ASSERT_NE(gctx, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(gctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_group_name(gctx, "X25519MLKEM768"), 1);
  EVP_PKEY* client = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(gctx, &client), 1);
  EVP_PKEY_CTX_free(gctx);
  unsigned char* pub = nullptr;
  // get1 allocates the buffer; it is released with OPENSSL_free at the end of the test.
  size_t publen = EVP_PKEY_get1_encoded_public_key(client, &pub);
  ASSERT_EQ(publen, 1216u);

  // The server side starts from a key made by paramgen, which has no key pair of its own; the
  // client's share is then set on it as the public key.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519MLKEM768", nullptr);
  ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_group_name(pctx, "X25519MLKEM768"), 1);
  EVP_PKEY* server = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(pctx, &server), 1);
  EVP_PKEY_CTX_free(pctx);
  // Wrong lengths are refused when the share is set.
  EXPECT_NE(EVP_PKEY_set1_encoded_public_key(server, pub, publen - 1), 1);
  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(server, pub, publen), 1);

  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new_from_pkey(nullptr, server, nullptr);
  ASSERT_EQ(EVP_PKEY_encapsulate_init(ectx, nullptr), 1);
  size_t ctlen = 0, sslen = 0;
  // With null output buffers, the call only reports the ciphertext and secret lengths.
  ASSERT_EQ(EVP_PKEY_encapsulate(ectx, nullptr, &ctlen, nullptr, &sslen), 1);
  ASSERT_EQ(ctlen, 1120u);
  ASSERT_EQ(sslen, 64u);
  std::vector<uint8_t> ct(ctlen), ss(sslen);
  ASSERT_EQ(EVP_PKEY_encapsulate(ectx, ct.data(), &ctlen, ss.data(), &sslen), 1);
  EVP_PKEY_CTX_free(ectx);

  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, client, nullptr);
  ASSERT_EQ(EVP_PKEY_decapsulate_init(dctx, nullptr), 1);
  size_t outlen = 0;
  // Again a length query first: a null output asks only for the secret length.
  ASSERT_EQ(EVP_PKEY_decapsulate(dctx, nullptr, &outlen, ct.data(), ct.size()), 1);
  ASSERT_EQ(outlen, 64u);
  std::vector<uint8_t> out(outlen);
  ASSERT_EQ(EVP_PKEY_decapsulate(dctx, out.data(), &outlen, ct.data(), ct.size()), 1);
  EXPECT_EQ(Hex(out), Hex(ss));
  // A short ciphertext is refused.
  EXPECT_NE(EVP_PKEY_decapsulate(dctx, out.data(), &outlen, ct.data(), ct.size() - 1), 1);
  // The refused call left entries on this thread's error queue; they are cleared so they do not
  // show up in later tests' error text.
  ERR_clear_error();
  EVP_PKEY_CTX_free(dctx);
  OPENSSL_free(pub);
  EVP_PKEY_free(client);
  EVP_PKEY_free(server);
}

}  // namespace
}  // namespace brantel::netio
