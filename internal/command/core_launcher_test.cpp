// A test program that sets the launcher of a process opening its sessions
// itself uses no broker: the launcher answers with an empty path and
// starts nothing.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/command/core_broker.h"

namespace brantel::command {
namespace {

TEST(CoreLauncher, NoCoreBrokerStartsNothing) {
  SetCoreBrokerLauncher(NoCoreBroker);
  base::TestTempDir home;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = ensureCoreBroker();
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  SetCoreBrokerLauncher(nullptr);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, "");
  // Nothing was made for a broker.
  struct stat st {};
  EXPECT_NE(::lstat(home.Join(".brantel-core").c_str(), &st), 0);
}

TEST(CoreLauncher, TheLauncherSetAnswers) {
  SetCoreBrokerLauncher([]() -> base::Result<std::string> { return base::Fail("no broker here"); });
  auto path = ensureCoreBroker();
  SetCoreBrokerLauncher(nullptr);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(), "no broker here");
}

}  // namespace
}  // namespace brantel::command
