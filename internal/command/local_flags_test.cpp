/*
 * Table tests for root cleaning, file root lists and TCP target canonicalisation. Each row names
 * its input in a scoped trace, so a failing row can be told apart. Refused rows are checked
 * against their exact error text as well as the failure.
 */
#include "internal/command/local_flags_internal.h"

#include <gtest/gtest.h>

namespace brantel::command {
namespace {

TEST(NormalizeAuthorizedRoot, CleansAndRefuses) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"/srv/", "/srv", ""},
      {"/srv//app/./logs/../", "/srv/app", ""},
      {"/../srv", "/srv", ""},
      {"/", "", "filesystem root cannot be a file transfer root"},
      {"/..", "", "filesystem root cannot be a file transfer root"},
      {"/srv/..", "", "filesystem root cannot be a file transfer root"},
      {"srv", "", "root must be absolute"},
      {"", "", "root must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeAuthorizedRoot(c.in);
    if (c.err.empty()) {
      // An unexpected failure prints its error text.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(NormalizeFileRoots, DeduplicatesAndWraps) {
  // "/srv/" and "/srv" clean to one entry, and "/app" sorts before it.
  auto got = normalizeFileRoots({"/srv/", "/srv", "/app"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"/app", "/srv"}));
  auto bad = normalizeFileRoots({"/ok", "rel"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "file root \"rel\": root must be absolute");
  // The wrapped error must keep the cleaning error as its cause.
  ASSERT_NE(bad.error().Cause(), nullptr);
  bad = normalizeFileRoots({"/"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "file root \"/\": filesystem root cannot be a file transfer root");
}

TEST(NormalizeTCPTargets, CanonicalText) {
  struct Case {
    std::string in, want;  // empty want: refused
  } cases[] = {
      {"127.0.0.1:22", "127.0.0.1:22"},
      {"127.0.0.1:022", "127.0.0.1:22"},
      {"[::1]:22", "[::1]:22"},
      {"[0:0:0:0:0:0:0:1]:22", "[::1]:22"},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},
      {"[::102:304]:80", "[::102:304]:80"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"[fe80::0001%eth0]:22", "[fe80::1%eth0]:22"},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"localhost:22", ""},
      {"::1:22", ""},
      {"[127.0.0.1]:22", ""},
      {"127.0.0.1", ""},
      {"[fe80::1%]:22", ""},
      {"127.000.0.1:22", ""},
      {"127.0.0.1:+22", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizeTCPTargets({c.in});
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "TCP target \"" + c.in + "\" must be an exact IP:port");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, std::vector<std::string>{c.want});
    }
  }
  // "[::1]:22" and "[0::1]:22" canonicalise alike, leaving two entries. The IPv4 target sorts
  // first because '1' precedes '['.
  auto sorted = normalizeTCPTargets({"[::1]:22", "127.0.0.1:22", "[0::1]:22"});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{"127.0.0.1:22", "[::1]:22"}));
}

}  // namespace
}  // namespace brantel::command
