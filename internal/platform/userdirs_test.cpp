/*
 * Tests the directory lookups with HOME and XDG_CONFIG_HOME set, cleared and emptied, and checks
 * that ExecutablePath names this test binary.
 */
#include "internal/platform/userdirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "internal/platform/executable.h"

namespace brantel::platform {
namespace {

// Saves an environment variable when built and, when destroyed, puts it back or removes it, so a
// test's changes do not leak; name must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, HomeAndConfig) {
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/admin", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(HomeDir().value(), "/home/admin");
  EXPECT_EQ(UserConfigDir().value(), "/home/admin/.config");

  ::setenv("XDG_CONFIG_HOME", "/etc/xdg-user", 1);
  EXPECT_EQ(UserConfigDir().value(), "/etc/xdg-user");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // ignored
  EXPECT_EQ(UserConfigDir().value(), "/home/admin/.config");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(UserConfigDir().value(), "/home/admin/.config");
}

TEST(UserDirs, HomeFallsBackToUserDatabase) {
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no passwd entry";
  // The directory is copied at once, since getpwuid's result may be overwritten by later
  // user-database calls.
  const std::string want = pw->pw_dir;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(HomeDir().value(), want);
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so the config path also comes from the user database.
  EXPECT_EQ(UserConfigDir().value(), want + "/.config");
}

TEST(Executable, PathIsThisTest) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->front(), '/');
  // The binary's own name ends the absolute path.
  EXPECT_TRUE(p->ends_with("/platform_test")) << *p;
}

}  // namespace
}  // namespace brantel::platform
