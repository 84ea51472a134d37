/*
 * Tests EnforcementAt, EnforcementEnabled, DefaultConfigPath and readPrivate against files in a
 * private temporary directory created for each test. The checks cover the lenient decoding of the
 * ai_authorization switch, which still applies the strict JSON checks for duplicates, trailing
 * text and UTF-8. Links, directories, FIFOs, files with group or other bits and oversized files
 * are all refused with the same message, and the size limit is inclusive. The last test shows how
 * the default path is chosen from HOME and XDG_CONFIG_HOME; EnvGuard restores both variables
 * afterwards.
 */
#include "internal/aiauth/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/aiauth/internal.h"

namespace brantel::aiauth {
namespace {

namespace fs = std::filesystem;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aiauth-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& body, mode_t mode = 0600) {
    // chmod after writing gives the exact mode whatever the umask is; the full path is returned
    // for direct use.
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// Compared as exact text with the package's refusal message.
const char kUnsafe[] = "AI authorization file has unsafe type, permissions or size";

TEST_F(PolicyTest, DecodesTheSwitch) {
  struct Case {
    const char* name;
    std::string body;
    bool enabled;
    const char* error;  // nullptr: no error
  };
  // A null member, a null "enabled" and a top-level null all read as off. Unknown members are
  // ignored, and names match ignoring case. Type errors name the path of fields. The duplicate
  // check also ignores case, even when one value is null. Only white space may follow the value.
  // 9223372036854775808 is one more than the int64 maximum.
  const Case cases[] = {
      {"no member", R"({"devices":[]})", false, nullptr},
      {"member null", R"({"ai_authorization":null})", false, nullptr},
      {"enabled", R"({"ai_authorization":{"enabled":true,"default_hours":8}})", true, nullptr},
      {"disabled", R"({"ai_authorization":{"enabled":false}})", false, nullptr},
      {"unknown members ignored", R"({"x":[1],"ai_authorization":{"enabled":true,"other":"y"}})", true, nullptr},
      {"member in other case still read", R"({"AI_Authorization":{"ENABLED":true}})", true, nullptr},
      {"enabled null", R"({"ai_authorization":{"enabled":null}})", false, nullptr},
      {"top-level null", "null", false, nullptr},
      {"whitespace after value", "{}\n\n", false, nullptr},
      {"enabled as text", R"({"ai_authorization":{"enabled":"true"}})", false,
       "json: field ai_authorization: field enabled: cannot unmarshal string into bool"},
      {"hours as fraction", R"({"ai_authorization":{"enabled":false,"default_hours":1.5}})", false,
       "json: field ai_authorization: field default_hours: cannot unmarshal number 1.5 into int64"},
      {"hours too large", R"({"ai_authorization":{"default_hours":9223372036854775808}})", false,
       "json: field ai_authorization: field default_hours: cannot unmarshal number 9223372036854775808 into int64"},
      {"member not an object", R"({"ai_authorization":true})", false,
       "json: field ai_authorization: cannot unmarshal bool into record"},
      {"top level not an object", "[]", false, "json: cannot unmarshal array into record"},
      {"duplicate member", R"({"ai_authorization":{"enabled":true},"ai_authorization":{"enabled":false}})",
       false, "duplicate JSON member"},
      {"duplicate member ignoring case", R"({"ai_authorization":{"enabled":false},"AI_AUTHORIZATION":null})",
       false, "duplicate JSON member"},
      {"duplicate inside", R"({"ai_authorization":{"enabled":true,"Enabled":false}})", false,
       "duplicate JSON member"},
      {"trailing text", R"({"ai_authorization":{"enabled":false}} x)", false,
       "JSON must contain exactly one value"},
      {"two objects", "{}{}", false, "JSON must contain exactly one value"},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", false, "JSON must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("config.json", c.body);
    auto got = EnforcementAt(path);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.enabled);
    }
  }
}

TEST_F(PolicyTest, MissingFileIsOff) {
  auto got = EnforcementAt(dir_ + "/absent.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(PolicyTest, MissingDirectoryOnTheWayIsAnError) {
  std::string file = write("plain", "{}");
  // A regular file used as a directory gives ENOTDIR. Unlike ENOENT, this is an error, not "off".
  auto got = EnforcementAt(file + "/config.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOTDIR);
}

TEST_F(PolicyTest, RefusesUnsafeFiles) {
  std::string good = write("good.json", R"({"ai_authorization":{"enabled":false}})");
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string subdir = dir_ + "/dir.json";
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Every kind of unsafe file gets the same message, including a file just one byte over
  // kPolicyFileLimit.
  const std::string paths[] = {
      link,
      subdir,
      fifo,
      write("group.json", "{}", 0640),
      write("world.json", "{}", 0604),
      write("wide.json", "{}", 0644),
      write("large.json", std::string(kPolicyFileLimit + 1, ' ')),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto got = EnforcementAt(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), kUnsafe);
  }
}

TEST_F(PolicyTest, LimitIsInclusive) {
  std::string body = "{}";
  // Exactly kPolicyFileLimit bytes, 1048576, is still read.
  body.resize(kPolicyFileLimit, ' ');
  auto got = EnforcementAt(write("max.json", body));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(*got);
}

TEST_F(PolicyTest, EmptyFileCannotBeRead) {
  // An empty file exists, so it is not "off"; it fails the JSON check instead.
  auto got = EnforcementAt(write("empty.json", ""));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Text().empty());
}

TEST_F(PolicyTest, ReadPrivateKeepsNotExist) {
  // With limit 5, a missing file keeps ENOENT, five bytes are read and six are refused with
  // kUnsafe.
  auto got = readPrivate(dir_ + "/none", 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOENT);
  auto small = readPrivate(write("five", "12345"), 5);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "12345");
  auto over = readPrivate(write("six", "123456"), 5);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), kUnsafe);
}

class EnvGuard {
 public:
  // Records whether the variable was set and its value. The destructor restores that value, or
  // unsets the variable if it was absent.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
 private:
  // Not copied: the name must outlive the guard, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(PolicyTest, DefaultPathFollowsTheUserConfigurationDirectory) {
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  setenv("HOME", dir_.c_str(), 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME/.config; an absolute
  // one is used.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(DefaultConfigPath().value(), dir_ + "/.config/brantel/desktop/config.json");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultConfigPath().value(), dir_ + "/.config/brantel/desktop/config.json");
  std::string xdgDir = dir_ + "/xdg";
  setenv("XDG_CONFIG_HOME", xdgDir.c_str(), 1);
  EXPECT_EQ(DefaultConfigPath().value(), xdgDir + "/brantel/desktop/config.json");

  // Nothing there: off. Then on, through the default path.
  EXPECT_FALSE(EnforcementEnabled().value());
  fs::create_directories(xdgDir + "/brantel/desktop");
  write("xdg/brantel/desktop/config.json", R"({"ai_authorization":{"enabled":true}})");
  EXPECT_TRUE(EnforcementEnabled().value());
}

}  // namespace
}  // namespace brantel::aiauth
