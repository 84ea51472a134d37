#include "internal/codec/codec.h"

#include <gtest/gtest.h>

namespace brantel::codec {
namespace {

struct Key {
  std::string Family;
  uint16_t Version = 0;
  int64_t NotBefore = 0;
  Bytes KeyBytes;
  std::vector<std::string> Tags;
  std::optional<Bytes> Extra;
  static auto Fields() {
    return std::tuple{Field(1, "family", &Key::Family), Field(2, "version", &Key::Version),
                      Field(3, "not_before", &Key::NotBefore), Field(4, "bytes", &Key::KeyBytes),
                      Field(5, "tags", &Key::Tags, kOmitEmpty), Field(6, "extra", &Key::Extra)};
  }
};

TEST(Codec, RoundTrip) {
  Key k{"classical", 1, -5, {1, 2, 3}, {"a"}, std::nullopt};
  auto b = Marshal(k);
  ASSERT_TRUE(b) << b.error().Text();
  Key d;
  auto st = Unmarshal(*b, d);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(d.Family, "classical");
  EXPECT_EQ(d.NotBefore, -5);
  EXPECT_EQ(ToJSON(d).dump(), R"({"family":"classical","version":1,"not_before":-5,"bytes":"AQID","tags":["a"],"extra":null})");
}

}  // namespace
}  // namespace brantel::codec
