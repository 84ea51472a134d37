#include "internal/base/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace brantel::base {
namespace {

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
  EXPECT_EQ(Sha256(all), Sha256(long_text));
  EXPECT_EQ(Sha256({all.first(3), all.subspan(3, 0), all.subspan(3)}), Sha256(long_text));
}

}  // namespace
}  // namespace brantel::base
