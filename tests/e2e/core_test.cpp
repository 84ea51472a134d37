// The core command and the broker launcher with the real executable: a
// broker started on demand, answered controls, stop, a stale socket file
// and the usage forms.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kUsage = "brantel: usage: brantel core start|status|stop (or internal core serve SOCKET)\n";

class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)run({"core", "stop"}); }
  RunResult run(const std::vector<std::string>& args) { return RunBrantel(args, home_.Env()); }
  bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  TempHome home_;
};

TEST_F(CoreTest, StartStatusStop) {
  // No broker and no socket: the path check's error for the missing socket.
  RunResult none = run({"core", "status"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("brantel: lstat " + home_.Path() + "/.brantel-core/")) << none.err;
  EXPECT_TRUE(none.err.ends_with("/core.sock: no such file or directory\n")) << none.err;
  EXPECT_EQ(run({"core", "stop"}).err, none.err);

  RunResult start = run({"core", "start"});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(start.err, "");
  ASSERT_TRUE(start.out.ends_with("/core.sock\n")) << start.out;
  const std::string socket = start.out.substr(0, start.out.size() - 1);
  EXPECT_TRUE(socket.starts_with(home_.Path() + "/.brantel-core/"));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = socket.substr(0, socket.size() - 9) + "core.log";
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A running broker is found, not started again.
  RunResult again = run({"core", "start"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, start.out);

  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "Core status: 0 cached endpoint connections\n");
  EXPECT_EQ(status.err, "");

  // Controls are answered while AI enforcement is on.
  home_.WriteFile(".config/brantel/desktop/config.json", R"({"ai_authorization":{"enabled":true}})");
  EXPECT_EQ(run({"core", "status"}).out, "Core status: 0 cached endpoint connections\n");

  RunResult stop = run({"core", "stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(stop.out, "Core stop: 0 cached endpoint connections\n");
  // The broker removes its socket as it ends.
  for (int i = 0; i < 1000 && exists(socket); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exists(socket));
  // Its log holds nothing: the broker writes no output.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST_F(CoreTest, StaleSocketFileIsReportedAndLeftAlone) {
  RunResult start = run({"core", "start"});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  const std::string socket = start.out.substr(0, start.out.size() - 1);
  ASSERT_EQ(run({"core", "stop"}).exitCode, 0);
  for (int i = 0; i < 1000 && exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(exists(socket));

  // A socket file whose process is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_EQ(::chmod(socket.c_str(), 0600), 0);

  RunResult stale = run({"core", "start"});
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "brantel: Core broker socket is unavailable; restart its owning process or remove the private socket "
            "only after confirming the process has stopped\n");
  EXPECT_TRUE(exists(socket));
  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_EQ(status.err, "brantel: dial unix " + socket + ": connect: connection refused\n");
  EXPECT_TRUE(exists(socket));
  ::unlink(socket.c_str());
}

TEST_F(CoreTest, UsageAndServeChecks) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"core"}, {"core", "start", "extra"}, {"core", "serve"}, {"core", "status", "now"}, {"core", "bogus"},
           {"core", "serve", "a", "b"}}) {
    SCOPED_TRACE(args.size());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  RunResult rel = run({"core", "serve", "relative/core.sock"});
  EXPECT_EQ(rel.exitCode, 1);
  EXPECT_EQ(rel.err, "brantel: invalid Core broker socket\n");
}

}  // namespace
}  // namespace brantel::e2e
