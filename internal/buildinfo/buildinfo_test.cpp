/*
 * Tests the build report. They check that Current carries the configured values in their
 * documented forms, that Write produces exactly the expected text line and JSON record, and that a
 * stream already in a failed state turns into an error.
 */
#include "internal/buildinfo/buildinfo.h"

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace brantel::buildinfo {
namespace {

TEST(BuildInfoTest, CurrentCarriesTheBuildValues) {
  Info info = Current("brantel");
  EXPECT_EQ(info.Component, "brantel");
  EXPECT_FALSE(info.Version.empty());
  EXPECT_TRUE(std::regex_match(info.Commit, std::regex("unknown|[0-9a-f]{12}(-dirty)?"))) << info.Commit;
  EXPECT_TRUE(std::regex_match(info.BuiltAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << info.BuiltAt;
  // The expectation holds only for a Linux build.
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  EXPECT_TRUE(std::regex_match(info.Toolchain, std::regex(R"((gcc|clang)\d+\.\d+\.\d+)"))) << info.Toolchain;
}

TEST(BuildInfoTest, WritesOneTextLine) {
  Info info = Current("demo");
  std::ostringstream out;
  ASSERT_TRUE(Write(out, "demo", false).has_value());
  EXPECT_EQ(out.str(), "demo version=" + info.Version + " commit=" + info.Commit + " built_at=" + info.BuiltAt +
                           " toolchain=" + info.Toolchain + " target=" + info.OS + "/" + info.Arch + "\n");
}

TEST(BuildInfoTest, WritesOneJSONRecordInKeyOrder) {
  // The quotes, angle brackets and ampersand check that only the quotes are escaped and the HTML
  // characters pass through unchanged.
  Info info = Current("a<b>&\"c\"");
  std::ostringstream out;
  ASSERT_TRUE(Write(out, "a<b>&\"c\"", true).has_value());
  EXPECT_EQ(out.str(), R"({"component":"a<b>&\"c\"","version":")" + info.Version + R"(","commit":")" +
                           info.Commit + R"(","built_at":")" + info.BuiltAt + R"(","toolchain":")" +
                           info.Toolchain + R"(","os":")" + info.OS + R"(","arch":")" + info.Arch + "\"}\n");
}

TEST(BuildInfoTest, ReportsAFailedWrite) {
  std::ostringstream out;
  // With badbit set beforehand, the stream refuses the write, so Write must return an error.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(Write(out, "brantel", false).has_value());
}

}  // namespace
}  // namespace brantel::buildinfo
