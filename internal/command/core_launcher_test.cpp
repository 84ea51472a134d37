// The broker launcher: a test program that sets the launcher of a process
// opening its sessions itself uses no broker (the launcher answers with an
// empty path and starts nothing), and the examination of the socket before
// a broker is started.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing_tempdir.h"
#include "internal/command/core_broker_internal.h"
#include "internal/netio/socket.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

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

bool dials(const std::string& socket) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto conn = netio::DialUnix(ctx, socket);
  cancel();
  return conn && (*conn)->Close();
}

// A broker held back until the launcher's first probe has failed: its
// socket is there, and answers, by the time the launcher looks at the path.
// It is not stale; a socket file that nobody listens on is, and an empty
// path is left for a new broker.
TEST(CoreLauncher, ASocketIsStaleOnlyWhenASecondProbeFailsToo) {
  base::TestTempDir dir;
  const std::string socket = dir.Join("core.sock");
  std::unique_ptr<netio::Listener> broker;
  int probes = 0;
  auto held_back = [&] {
    if (++probes > 1) return dials(socket);
    auto l = netio::Listener::ListenUnix(socket, 0600);
    EXPECT_TRUE(l) << l.error().Text();
    if (l) broker = std::move(*l);
    return false;
  };
  EXPECT_EQ(examineBrokerSocket(socket, held_back), BrokerSocketState::kReady);
  EXPECT_EQ(probes, 2);
  ASSERT_NE(broker, nullptr);
  ASSERT_TRUE(broker->Close());

  probes = 0;
  auto counted = [&] {
    ++probes;
    return dials(socket);
  };
  EXPECT_EQ(examineBrokerSocket(socket, counted), BrokerSocketState::kAbsent);
  EXPECT_EQ(probes, 1);

  // A socket left by a broker that was killed: bound, never unlinked.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  probes = 0;
  EXPECT_EQ(examineBrokerSocket(socket, counted), BrokerSocketState::kStale);
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace brantel::command
