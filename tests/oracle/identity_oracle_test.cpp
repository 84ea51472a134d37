// Our identity bundles, proofs and ML-DSA-65 keys checked by independent
// implementations under Node (tests/oracle/identity_oracle.mjs), so that a
// mistake our own code would make on both sides cannot hide.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing_tempdir.h"
#include "internal/codec/codec.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "tests/e2e/run.h"
#include "tests/oracle/oracle_run.h"
#include "third_party/pqclean/pq.h"

namespace brantel::identity {
namespace {

using Json = nlohmann::json;

std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Bytes FromHex(const std::string& s) {
  auto d = base::HexDecode(s);
  EXPECT_TRUE(d) << s.substr(0, 40);
  return d ? Bytes(d->begin(), d->end()) : Bytes{};
}

std::string Sha256Hex(std::span<const uint8_t> b) {
  return Hex(base::Sha256(b));
}

void WriteFile(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

Bytes Msg(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(IdentityOracle, BundleAndProofsVerifyIndependently) {
  base::TestTempDir dir;
  auto g = Generate("alice@example", "agent", "oracle-ns", std::chrono::hours(24 * 30), std::nullopt);
  ASSERT_TRUE(g) << g.error().Text();
  const Bundle& b = g->bundle;
  auto exported = EncodeBundle(b);
  ASSERT_TRUE(exported);
  WriteFile(dir.Join("bundle.cbor"), *exported);

  const std::string label = "brantel oracle statement v1";
  const Bytes message = Msg("a statement to sign");
  auto proof = SignProof(b, g->secrets, label, message);
  ASSERT_TRUE(proof) << proof.error().Text();
  ProofSet ed_bad = *proof, ml_bad = *proof, swapped = *proof;
  ed_bad.Signatures[0].SignatureBytes[3] ^= 1;
  ml_bad.Signatures[1].SignatureBytes[3] ^= 1;
  std::swap(swapped.Signatures[0], swapped.Signatures[1]);

  Json proofs = Json::array();
  auto add = [&](const std::string& name, const ProofSet& p, const std::string& context) {
    auto enc = codec::Marshal(p);
    ASSERT_TRUE(enc);
    WriteFile(dir.Join(name), *enc);
    proofs.push_back({{"file", dir.Join(name)}, {"context", context}, {"message", Hex(message)}});
  };
  add("good.cbor", *proof, label);
  add("ed_bad.cbor", ed_bad, label);
  add("ml_bad.cbor", ml_bad, label);
  add("good_other_label.cbor", *proof, "brantel other statement v1");
  add("swapped.cbor", swapped, label);

  Json out = oracle::RunOracle(dir, "identity_oracle.mjs", {{"bundle", dir.Join("bundle.cbor")}, {"proofs", proofs}});
  ASSERT_TRUE(out.contains("bundle")) << out.dump();
  const Json& ob = out["bundle"];
  EXPECT_EQ(ob["map_keys"], Json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(ob["canonical"].get<bool>()) << "the npm cbor package re-encodes our bytes differently";
  EXPECT_EQ(ob["digest"], Hex(*b.Digest()));
  EXPECT_EQ(ob["core_digest"], Hex(*b.CoreDigest()));
  EXPECT_EQ(ob["version"], 1);
  EXPECT_EQ(ob["subject"], "alice@example");
  EXPECT_EQ(ob["role"], "agent");
  EXPECT_EQ(ob["keyset_epoch"], 1);
  EXPECT_TRUE(ob["key_ids_ok"].get<bool>());
  EXPECT_EQ(ob["key_ids"], Json({b.Keys[0].KeyID, b.Keys[1].KeyID}));
  EXPECT_EQ(ob["ed25519_key"], Hex(b.ClassicalKey()->KeyBytes));
  EXPECT_EQ(ob["mldsa_key_sha256"], Sha256Hex(b.PQKey()->KeyBytes));
  EXPECT_EQ(ob["server_name"], EndpointServerName(b));

  const Json& c = ob["cert"];
  EXPECT_TRUE(c["self_signed"].get<bool>());
  EXPECT_EQ(c["key_type"], "ed25519");
  EXPECT_TRUE(c["key_matches"].get<bool>());
  EXPECT_TRUE(c["ca"].get<bool>());
  EXPECT_EQ(c["subject"], "O=Brantel endpoint\nCN=alice@example");
  EXPECT_EQ(c["issuer"], c["subject"]);
  EXPECT_EQ(c["common_names"], Json({"alice@example"}));
  EXPECT_EQ(c["subject_alt_name"], "DNS:" + EndpointServerName(b));
  EXPECT_EQ(c["extended_key_usage"], Json({"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}));
  EXPECT_EQ(c["not_before"], b.NotBeforeUnix);
  EXPECT_EQ(c["not_after"], b.NotAfterUnix);
  EXPECT_EQ(c["core_digest_extension"], Hex(*b.CoreDigest()));

  ASSERT_EQ(out["proofs"].size(), 5u);
  struct Expect {
    const char* name;
    bool ed25519, mldsa;
  };
  const Expect expect[] = {{"good", true, true},
                           {"Ed25519 signature altered", false, true},
                           {"ML-DSA-65 signature altered", true, false},
                           {"under another label", false, false},
                           {"ML-DSA-65 first", true, true}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expect[i].name);
    const Json& p = out["proofs"][i];
    EXPECT_EQ(p["policy"], "classical+pqc-required");
    EXPECT_EQ(p["context"], label);
    EXPECT_TRUE(p["key_ids_ok"].get<bool>());
    EXPECT_EQ(p["ed25519"].get<bool>(), expect[i].ed25519);
    EXPECT_EQ(p["mldsa"].get<bool>(), expect[i].mldsa);
  }
  EXPECT_EQ(out["proofs"][0]["algorithms"], Json({"Ed25519", "ML-DSA-65"}));
}

TEST(IdentityOracle, MLDSA65KeysFromSeedsAgreeBothWays) {
  base::TestTempDir dir;
  std::array<uint8_t, 32> zero{}, counting{}, ones{};
  for (size_t i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i * 7 + 1);
  ones.fill(0xff);
  const std::array<std::array<uint8_t, 32>, 3> seeds{zero, counting, ones};
  const std::string context = "brantel oracle seed check v1";
  const Bytes message = Msg("signed both ways");

  Json tests = Json::array();
  std::vector<pq::MLDSA65KeyPair> keys;
  for (const auto& seed : seeds) {
    keys.push_back(pq::MLDSA65KeyFromSeed(seed));
    auto sig = pq::MLDSA65Sign(keys.back().secret_key, message, context);
    ASSERT_TRUE(sig);
    tests.push_back({{"seed", Hex(seed)}, {"message", Hex(message)}, {"context", context}, {"signature", Hex(*sig)}});
  }
  Json out = oracle::RunOracle(dir, "identity_oracle.mjs", {{"mldsa", tests}});
  ASSERT_EQ(out["mldsa"].size(), seeds.size()) << out.dump();
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& r = out["mldsa"][i];
    EXPECT_EQ(r["public_key"], Hex(keys[i].public_key));
    EXPECT_EQ(r["secret_key_sha256"], Sha256Hex(keys[i].secret_key));
    EXPECT_TRUE(r["ours_verifies"].get<bool>());
    const Bytes noble_sig = FromHex(r["noble_signature"].get<std::string>());
    EXPECT_TRUE(pq::MLDSA65Verify(keys[i].public_key, message, context, noble_sig));
    EXPECT_FALSE(pq::MLDSA65Verify(keys[i].public_key, message, "another context", noble_sig));
  }
}

}  // namespace
}  // namespace brantel::identity
