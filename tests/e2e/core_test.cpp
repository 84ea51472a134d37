// The core command and the broker launcher with the real executable: a
// broker started on demand, answered controls, stop, a stale socket file
// and one whose owner lives, a second broker on a taken socket, a peer of
// another OS user and the usage forms.
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kUsage = "brantel: usage: brantel core start|status|stop (or internal core serve SOCKET)\n";

class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override { StopBrokers(home_); }
  RunResult run(const std::vector<std::string>& args) { return RunBrantel(args, home_.Env()); }
  std::string start() {
    RunResult r = run({"core", "start"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("/core.sock\n")) << r.out;
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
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

// A socket file of the broker's name that nothing listens on, made by the
// test where a broker's socket goes.
void leaveSocketFile(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ASSERT_EQ(::chmod(socket.c_str(), 0600), 0);
}

const std::string kUnavailable =
    "brantel: Core broker socket is unavailable; restart its owning process or remove the private socket only after "
    "confirming the process has stopped\n";

// A socket file whose process is gone holds no broker lock: core status,
// which starts nothing, fails on it; core start replaces it with a broker.
// While a live process holds the lock, the file is reported and kept.
TEST_F(CoreTest, AStaleSocketFileIsReplacedUnlessALiveProcessHoldsTheBrokerLock) {
  const std::string socket = start();
  ASSERT_FALSE(socket.empty());
  ASSERT_EQ(run({"core", "stop"}).exitCode, 0);
  for (int i = 0; i < 1000 && exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(exists(socket));
  leaveSocketFile(socket);

  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_EQ(status.err, "brantel: dial unix " + socket + ": connect: connection refused\n");
  EXPECT_TRUE(exists(socket));

  {
    BrokerLockHolder owner(socket);
    ASSERT_TRUE(owner.Held());
    for (int i = 0; i < 2; ++i) {
      RunResult refused = run({"core", "start"});
      EXPECT_EQ(refused.exitCode, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, kUnavailable);
      EXPECT_TRUE(exists(socket));
      EXPECT_EQ(ListenerOf(socket), -1);
    }
  }

  EXPECT_EQ(start(), socket);
  const pid_t broker = ListenerOf(socket);
  EXPECT_GT(broker, 1);
  EXPECT_NE(broker, ::getpid());
  RunResult answered = run({"core", "status"});
  EXPECT_EQ(answered.exitCode, 0) << answered.err;
  EXPECT_EQ(answered.out, "Core status: 0 cached endpoint connections\n");
}

TEST_F(CoreTest, SecondBrokerOnTheSamePathFailsAndLeavesTheFirstAlone) {
  const std::string socket = start();
  ASSERT_FALSE(socket.empty());
  struct stat first {};
  ASSERT_EQ(::lstat(socket.c_str(), &first), 0);

  RunResult second = run({"core", "serve", socket});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("brantel: ")) << second.err;
  EXPECT_NE(second.err.find("address already in use"), std::string::npos) << second.err;

  // The first broker's socket is the same file and still answers.
  struct stat after {};
  ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_dev, first.st_dev);
  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "Core status: 0 cached endpoint connections\n");
}

TEST_F(CoreTest, SimultaneousStartsShareOneBroker) {
  // Commands started at the same moment may each spawn a broker; the ones
  // that lose fail to listen and exit, and every command finds the winner.
  constexpr int kStarts = 4;
  std::vector<RunResult> results(kStarts);
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) starts.emplace_back([&, i] { results[i] = run({"core", "start"}); });
  }
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, results[0].out);
  }
  ASSERT_TRUE(results[0].out.ends_with("/core.sock\n")) << results[0].out;
  const std::string socket = results[0].out.substr(0, results[0].out.size() - 1);
  EXPECT_EQ(run({"core", "status"}).out, "Core status: 0 cached endpoint connections\n");

  // A broker that lost wrote only its listen failure to the shared log.
  std::ifstream log(socket.substr(0, socket.size() - 9) + "core.log");
  for (std::string line; std::getline(log, line);)
    EXPECT_NE(line.find("address already in use"), std::string::npos) << line;

  ASSERT_EQ(run({"core", "stop"}).exitCode, 0);
  for (int i = 0; i < 1000 && exists(socket); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exists(socket));
  // No second broker took over the path.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(exists(socket));
  EXPECT_EQ(run({"core", "status"}).exitCode, 1);
}

// What a raw client got from the broker for one "status" request.
enum class Answer { kAnswered = 0, kClosed = 1, kNoConnect = 2, kNoUser = 3, kOther = 4 };

// Sends one "status" request frame to `socket` from a child process that
// runs as `uid` (0: as ourselves). Another user keeps only the right to pass
// file permissions, so that it reaches the private socket at all: the broker
// itself must then refuse it by its peer credentials.
Answer RawStatusRequest(const std::string& socket, uid_t uid) {
  // Version 1, an empty settings map, no stream, no deadline, "status".
  static const unsigned char kFrame[] = {0, 0, 0, 17, 0xa5, 0x01, 0x01, 0x02, 0xa0, 0x03, 0x60, 0x04, 0x00,
                                         0x05, 0x66, 's', 't', 'a', 't', 'u', 's'};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  pid_t pid = ::fork();
  if (pid < 0) return Answer::kOther;
  if (pid == 0) {
    if (uid != 0) {
      const gid_t gid = static_cast<gid_t>(uid);
      if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 || ::getuid() != uid)
        ::_exit(static_cast<int>(Answer::kNoUser));
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2]{};
      if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(static_cast<int>(Answer::kNoUser));
      caps[0].effective = caps[0].permitted & (1u << CAP_DAC_OVERRIDE);
      caps[1].effective = 0;
      if (caps[0].effective == 0 || ::syscall(SYS_capset, &header, caps) != 0)
        ::_exit(static_cast<int>(Answer::kNoUser));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      ::_exit(static_cast<int>(Answer::kNoConnect));
    // The broker may already have closed the connection: a failed write is
    // then the refusal, as is an empty read.
    if (::send(fd, kFrame, sizeof kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kFrame))
      ::_exit(static_cast<int>(Answer::kClosed));
    // An answer is a frame: its length and at least one byte of it.
    size_t got = 0;
    while (got <= 4) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) ::_exit(static_cast<int>(Answer::kOther));
      unsigned char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) ::_exit(static_cast<int>(got == 0 ? Answer::kClosed : Answer::kOther));
      got += static_cast<size_t>(n);
    }
    ::_exit(static_cast<int>(Answer::kAnswered));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? static_cast<Answer>(WEXITSTATUS(status)) : Answer::kOther;
}

TEST_F(CoreTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string socket = start();
  ASSERT_FALSE(socket.empty());
  // The same request from our own user is answered.
  ASSERT_EQ(RawStatusRequest(socket, 0), Answer::kAnswered);

  const Answer other = RawStatusRequest(socket, 65534);
  if (other == Answer::kNoUser) GTEST_SKIP() << "cannot become uid 65534 with CAP_DAC_OVERRIDE here";
  EXPECT_EQ(other, Answer::kClosed) << "the broker answered a peer of another user";

  // The refused peer left the broker serving.
  RunResult status = run({"core", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "Core status: 0 cached endpoint connections\n");
}

TEST_F(CoreTest, UnsafeSocketPathsAreRefused) {
  // The first status makes the private directories and then finds no socket.
  RunResult none = run({"core", "status"});
  ASSERT_EQ(none.exitCode, 1);
  const std::string prefix = "brantel: lstat ";
  ASSERT_TRUE(none.err.starts_with(prefix)) << none.err;
  const std::string socket = none.err.substr(prefix.size(), none.err.find(": no such file") - prefix.size());
  const std::string dir = socket.substr(0, socket.size() - 10);
  const std::string root = home_.Path() + "/.brantel-core";
  ASSERT_EQ(dir.substr(0, root.size()), root);

  const std::string unsafe = "brantel: Core IPC path has unsafe owner or permissions\n";
  const std::string type = "brantel: invalid Core IPC path type\n";
  const std::string& unavailable = kUnavailable;
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    std::string status, start;  // what core status and core start say
  };
  const Case cases[] = {
      {"socket directory 0750", [&] { ::chmod(dir.c_str(), 0750); }, [&] { ::chmod(dir.c_str(), 0700); }, unsafe,
       unsafe},
      {"top directory 0755", [&] { ::chmod(root.c_str(), 0755); }, [&] { ::chmod(root.c_str(), 0700); }, unsafe,
       unsafe},
      {"socket directory is a link",
       [&] {
         ::rename(dir.c_str(), (dir + ".real").c_str());
         ::symlink((dir + ".real").c_str(), dir.c_str());
       },
       [&] {
         ::unlink(dir.c_str());
         ::rename((dir + ".real").c_str(), dir.c_str());
       },
       unsafe, unsafe},
      {"regular file in the socket's place", [&] { home_.WriteFile(socket.substr(home_.Path().size() + 1), ""); },
       [&] { ::unlink(socket.c_str()); }, type, unavailable},
      {"open file in the socket's place",
       [&] { home_.WriteFile(socket.substr(home_.Path().size() + 1), "", 0644); }, [&] { ::unlink(socket.c_str()); },
       unsafe, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    RunResult status = run({"core", "status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, c.status);
    RunResult start = run({"core", "start"});
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, c.start);
    // The launcher removes nothing that is in the way.
    if (c.start == unavailable) {
      struct stat st {};
      EXPECT_TRUE(::lstat(socket.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    c.undo();
  }
  // With the paths sound again, a broker starts.
  EXPECT_EQ(start(), socket);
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
