// An in-process test program (its file name ends in ".test") uses no
// broker: the launcher answers with an empty path and starts nothing.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/command/core_broker.h"
#include "internal/platform/executable.h"

namespace brantel::command {
namespace {

TEST(CoreLauncher, TestProgramsUseNoBroker) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  ASSERT_TRUE(exe->ends_with(".test")) << *exe;
  base::TestTempDir home;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = ensureCoreBroker();
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, "");
  // Nothing was made for a broker.
  struct stat st {};
  EXPECT_NE(::lstat(home.Join(".brantel-core").c_str(), &st), 0);
}

}  // namespace
}  // namespace brantel::command
