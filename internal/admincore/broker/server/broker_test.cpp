// The broker's paths, socket protocol and lifecycle, with an injected
// opener in place of an Agent session: the other end of a socket pair
// plays the Agent's secure stream.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/admincore/broker/server/server.h"
#include "internal/base/crypto.h"
#include "internal/base/testing_tempdir.h"
#include "internal/netio/socket.h"
#include "internal/platform/filelock.h"
#include "internal/protocol/protocol.h"

namespace brantel::admincore {
namespace {

using namespace std::chrono_literals;

int64_t unixNanosFromNow(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

std::string readAll(netio::Conn& c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Status writeText(netio::Conn& c, std::string_view s) {
  return base::WriteFull(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(BrokerPath, PrivateDirectoriesNamedByTheExecutableHash) {
  base::TestTempDir tmp;
  const std::string home = tmp.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string exe = tmp.Join("exe");
  std::ofstream(exe) << "abc";
  auto p = BrokerPath(exe);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(*p, home + "/.brantel-core/ba7816bf8f01/core.sock");
  for (const std::string& d : {home + "/.brantel-core", home + "/.brantel-core/ba7816bf8f01"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A changed executable gets a broker of its own.
  std::ofstream(exe) << "abd";
  auto q = BrokerPath(exe);
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(*p, *q);
  // A group-readable directory is refused, the missing file's error as it is.
  ASSERT_EQ(::chmod((home + "/.brantel-core").c_str(), 0750), 0);
  EXPECT_EQ(BrokerPath(exe).error().Text(), kErrUnsafeIPCPath);
  EXPECT_EQ(BrokerPath(tmp.Join("missing")).error().Text(),
            "open " + tmp.Join("missing") + ": no such file or directory");
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

// The digest cache may answer only for the very file it was made from: any
// change of the contents (which moves the change time), a new file in the
// old one's place, or a cache that is not private makes the file be read
// again; a file changed just now is not kept at all.
TEST(BrokerPath, DigestCacheAnswersOnlyForAnUnchangedFile) {
  base::TestTempDir tmp;
  const std::string root = tmp.Join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::string cache = root + "/" + std::string(kBrokerDigestCacheName);
  const std::string exe = tmp.Join("exe");
  const auto later = std::chrono::system_clock::now() + 10s;
  auto sha = [](std::string_view text) { return base::Sha256(text); };
  auto write = [&](const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  // Sets the file's modification time back to what it was.
  auto keepTimes = [&](const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    change();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  };
  std::array<uint8_t, 32> planted{};
  planted.fill(0xee);
  // Replaces the cached digest of the first entry, to see whether the
  // cache or the file answered.
  auto plant = [&] {
    std::string text;
    std::getline(std::ifstream(cache), text);
    ASSERT_GE(text.size(), 64u);
    text.replace(text.size() - 64, 64, std::string(64, 'e'));
    write(cache, text + "\n");
  };

  write(exe, "abc");
  auto fresh = executableDigest(exe, cache, std::chrono::system_clock::now());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(*fresh, sha("abc"));
  EXPECT_FALSE(std::filesystem::exists(cache)) << "a file changed just now was kept";

  struct Row {
    std::string what;
    std::function<void()> change;
    std::string contents;  // of the executable afterwards
  };
  const std::vector<Row> rows = {
      {"unchanged", [] {}, "abc"},
      {"same size rewritten, modification time restored", [&] { keepTimes([&] { write(exe, "abd"); }); }, "abd"},
      {"another file renamed into its place",
       [&] {
         keepTimes([&] {
           write(exe + ".new", "xyz");
           ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
         });
       },
       "xyz"},
      {"cache readable by the group", [&] { ASSERT_EQ(::chmod(cache.c_str(), 0640), 0); }, "abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write(exe, "abc");
    std::filesystem::remove(cache);
    auto first = executableDigest(exe, cache, later);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, sha("abc"));
    ASSERT_TRUE(std::filesystem::exists(cache));
    plant();
    r.change();
    auto again = executableDigest(exe, cache, later);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, r.what == "unchanged" ? planted : sha(r.contents));
  }
  // A malformed cache is no error.
  write(cache, "not a cache\n");
  ASSERT_EQ(::chmod(cache.c_str(), 0600), 0);
  auto malformed = executableDigest(exe, cache, later);
  ASSERT_TRUE(malformed.has_value());
  EXPECT_EQ(*malformed, sha("abc"));
}

TEST(BrokerPath, PrivatePathChecks) {
  base::TestTempDir tmp;
  auto mk = [&](const std::string& name, mode_t mode) {
    std::string p = tmp.Join(name);
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const std::string good = mk("good", 0700);
  const std::string group = mk("group", 0750);
  const std::string other = mk("other", 0701);
  const std::string file = tmp.Join("file");
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0600);
  const std::string link = tmp.Join("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string sock = tmp.Join("s.sock");
  auto l = netio::Listener::ListenUnix(sock, 0600);
  ASSERT_TRUE(l.has_value());
  struct Case {
    std::string path;
    bool socket;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {good, false, ""},
      {group, false, std::string(kErrUnsafeIPCPath)},
      {other, false, std::string(kErrUnsafeIPCPath)},
      {link, false, std::string(kErrUnsafeIPCPath)},
      {file, true, std::string(kErrIPCPathType)},
      {file, false, std::string(kErrIPCPathType)},
      {good, true, std::string(kErrIPCPathType)},
      {sock, true, ""},
      {sock, false, std::string(kErrIPCPathType)},
      {tmp.Join("none"), true, "lstat " + tmp.Join("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = privateBrokerPath(c.path, c.socket);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.want);
  }
  if (::getuid() == 0) {
    // Owned by another user.
    const std::string foreign = mk("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(privateBrokerPath(foreign, false).error().Text(), kErrUnsafeIPCPath);
  }
}

TEST(BrokerPeer, SocketPairIsTheSameUserAndOtherConnectionsHaveNoCredentials) {
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(sameBrokerUser(*pair->first).has_value());
  auto tcp = netio::Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  auto c = netio::DialTCP(base::Background(), (*tcp)->Addr().address);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(sameBrokerUser(**c).error().Text(), kErrNoPeerCredentials);
}

// A broker on a private short path with injected hooks.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = tmp_.Join("core.sock"); }
  void TearDown() override { stopBroker(); }

  void startBroker() {
    BrokerHooks hooks;
    hooks.enforcement = [this]() -> Result<bool> {
      if (policy_unreadable_) return base::Fail("policy unreadable");
      return enforcement_.load();
    };
    hooks.pooled_parents = [] { return int64_t{3}; };
    hooks.open = [this](const base::Context& ctx, const Client& client, std::string_view stream)
        -> Result<BrokeredSession> {
      EXPECT_TRUE(client.Config().Reuse);
      EXPECT_EQ(client.Config().BrokerSocket, "");
      EXPECT_EQ(client.Config().ConnectTimeout, kBrokerConnectTimeout);
      {
        // Concurrent streams open at once: the record is shared.
        std::lock_guard lk(echoes_mu_);
        opened_config_ = client.Config();
      }
      if (!open_error_.empty()) return base::Fail(open_error_);
      (void)ctx;
      auto pair = netio::SocketPair();
      if (!pair) return base::Fail(pair.error());
      if (echo_agents_) {
        // This stream's Agent sends back all it received once the input
        // ended, in writes of odd sizes, then ends its own side.
        std::lock_guard lk(echoes_mu_);
        echoes_.push_back(std::async(std::launch::async, [agent = pair->second] {
          (void)agent->SetDeadline(netio::Clock::now() + 60s);
          const std::string got = readAll(*agent);
          for (size_t at = 0; at < got.size(); at += 7777)
            if (!writeText(*agent, std::string_view(got).substr(at, 7777))) return;
          (void)agent->CloseWrite();
        }));
      } else if (!agent_set_.exchange(true)) {
        // The first opened stream's Agent end is the one the test uses.
        agent_.set_value(pair->second);
      }
      BrokeredSession s;
      s.Info.SessionID = std::string(32, 'a');
      s.Info.Curve = "X25519MLKEM768";
      s.Info.Profile = "brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
      s.Info.StreamType = answered_stream_.empty() ? std::string(stream) : answered_stream_;
      s.Info.Transport = "relay-wss";
      s.Carrier = pair->first;
      s.Secure = pair->first;
      return s;
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    server_ = std::async(std::launch::async, [this, ctx = ctx, hooks] { return ServeBroker(ctx, path_, hooks); });
    // Ready once the socket answers.
    for (int i = 0; i < 300; ++i) {
      if (BrokerControl(base::Background(), path_, "status")) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "broker did not become ready";
  }
  Status stopBroker() {
    if (!server_.valid()) return base::Ok();
    cancel_();
    return server_.get();
  }

  std::shared_ptr<netio::SocketConn> dial() {
    auto c = netio::DialUnix(base::Background(), path_);
    EXPECT_TRUE(c.has_value());
    (void)(*c)->SetDeadline(netio::Clock::now() + 20s);
    return *c;
  }
  brokerRequest streamRequest(std::string stream, std::chrono::nanoseconds lifetime = 10min) {
    brokerRequest r;
    r.Version = kBrokerVersion;
    r.Config.StatePath = tmp_.Join("state.json");
    r.Config.KeyDir = tmp_.Join("keys");
    r.Config.KeyStore = "file";
    r.Stream = std::move(stream);
    r.Deadline = unixNanosFromNow(lifetime);
    return r;
  }
  // The answer to `req`, or the read failure.
  Result<brokerResponse> exchange(const std::shared_ptr<netio::SocketConn>& c, const brokerRequest& req) {
    if (auto s = protocol::Write(*c, req); !s) return base::Fail(s.error());
    brokerResponse resp;
    if (auto s = protocol::Read(*c, resp); !s) return base::Fail(s.error());
    return resp;
  }
  std::shared_ptr<netio::Conn> agentEnd() {
    auto f = agent_.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return nullptr;
    auto a = f.get();
    (void)a->SetDeadline(netio::Clock::now() + 20s);
    return a;
  }

  base::TestTempDir tmp_;
  std::string path_;
  base::CancelFunc cancel_;
  std::future<Status> server_;
  std::atomic<bool> enforcement_{false};
  std::atomic<bool> policy_unreadable_{false};
  std::string open_error_;
  std::string answered_stream_;
  admincore::Config opened_config_;
  std::promise<std::shared_ptr<netio::Conn>> agent_;
  std::atomic<bool> agent_set_{false};
  bool echo_agents_ = false;
  std::mutex echoes_mu_;
  std::vector<std::future<void>> echoes_;
};

TEST_F(BrokerTest, SocketPathChecks) {
  for (const std::string& bad : {std::string("core.sock"), std::string("rel/core.sock"), tmp_.Join("other.sock"),
                                 std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ServeBroker(base::Background(), bad).error().Text(), kErrInvalidBrokerSocket);
  }
  const std::string open_dir = tmp_.Join("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ::chmod(open_dir.c_str(), 0755);
  EXPECT_EQ(ServeBroker(base::Background(), open_dir + "/core.sock").error().Text(), kErrUnsafeIPCPath);
}

TEST_F(BrokerTest, StatusStopAndTheSocketFile) {
  startBroker();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto status = BrokerControl(base::Background(), path_, "status");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(BrokerControl(base::Background(), path_, "restart").error().Text(), kErrInvalidControlAction);

  // A second broker on the same path fails at listening and leaves the file.
  auto second = ServeBroker(base::Background(), path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen unix " + path_ + ": bind: address already in use");
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  ASSERT_TRUE(BrokerControl(base::Background(), path_, "status").has_value());

  // Stop answers, then the broker ends without error and removes its socket.
  auto stopped = BrokerControl(base::Background(), path_, "stop");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_EQ(*stopped, 3);
  ASSERT_EQ(server_.wait_for(20s), std::future_status::ready);
  auto result = server_.get();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto gone = BrokerControl(base::Background(), path_, "status");
  EXPECT_EQ(gone.error().Text(), "lstat " + path_ + ": no such file or directory");
}

TEST_F(BrokerTest, StaleSocketFileIsNeitherServedNorRemoved) {
  {
    auto l = netio::Listener::ListenUnix(path_, 0600);
    ASSERT_TRUE(l.has_value());
    // A listener that died without cleaning up: the file stays.
    ASSERT_EQ(::link(path_.c_str(), tmp_.Join("keep").c_str()), 0);
  }
  ASSERT_EQ(::rename(tmp_.Join("keep").c_str(), path_.c_str()), 0);
  auto status = BrokerControl(base::Background(), path_, "status");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "dial unix " + path_ + ": connect: connection refused");
  EXPECT_FALSE(ServeBroker(base::Background(), path_).has_value());
  EXPECT_TRUE(std::filesystem::exists(path_));
}

// The broker lock beside the socket says whether a live broker may own
// the file at the socket's path: only a file whose lock is free is removed,
// and only when it is a socket of this user.
TEST_F(BrokerTest, TheBrokerLockDecidesWhetherASocketFileIsRemoved) {
  EXPECT_EQ(brokerLockPath(path_), tmp_.Join("core.lock"));
  auto lockTaken = [](platform::FileLock& lock) {
    auto taken = lock.TryLock();
    return taken.has_value() && *taken;
  };
  auto leaveStaleSocket = [&] {
    auto l = netio::Listener::ListenUnix(path_, 0600);
    ASSERT_TRUE(l.has_value());
    // A listener that died without cleaning up: the file stays.
    ASSERT_EQ(::link(path_.c_str(), tmp_.Join("keep").c_str()), 0);
    l->reset();
    ASSERT_EQ(::rename(tmp_.Join("keep").c_str(), path_.c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    bool hold;  // the test holds the lock: a live owner
    OrphanedSocket want;
    bool kept;  // the file is still there afterwards
  };
  const Case cases[] = {
      {"nothing at the path", [] {}, false, OrphanedSocket::kRemoved, false},
      {"a stale socket file", leaveStaleSocket, false, OrphanedSocket::kRemoved, false},
      {"a stale socket file of a live owner", leaveStaleSocket, true, OrphanedSocket::kOwned, true},
      {"a regular file", [&] { std::ofstream(path_) << "x"; ::chmod(path_.c_str(), 0600); }, false,
       OrphanedSocket::kNotASocket, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto owner = platform::FileLock::Open(brokerLockPath(path_));
    ASSERT_TRUE(owner.has_value());
    if (c.hold) {
      ASSERT_TRUE(lockTaken(*owner));
    }
    auto got = removeOrphanedBrokerSocket(path_);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path_)), c.kept);
    // The lock is not kept: the broker started next must get it.
    if (!c.hold) {
      EXPECT_TRUE(lockTaken(*owner));
    }
    ::unlink(path_.c_str());
  }

  // A running broker holds the lock: its socket is never removed.
  startBroker();
  auto owned = removeOrphanedBrokerSocket(path_);
  ASSERT_TRUE(owned.has_value()) << owned.error().Text();
  EXPECT_EQ(*owned, OrphanedSocket::kOwned);
  EXPECT_TRUE(BrokerControl(base::Background(), path_, "status").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(brokerLockPath(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(stopBroker().has_value());
  // It let go of the lock once its socket was gone.
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto after = platform::FileLock::Open(brokerLockPath(path_));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(lockTaken(*after));

  // A broker that cannot take the lock does not put a socket in place.
  auto second = ServeBroker(base::Background(), path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(BrokerTest, StopStopsWhileAStreamRuns) {
  startBroker();
  auto c = dial();
  auto resp = exchange(c, streamRequest("shell"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto agent = agentEnd();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(BrokerControl(base::Background(), path_, "stop").has_value());
  ASSERT_EQ(server_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(server_.get().has_value());
  // Both ends of the served stream were closed.
  EXPECT_EQ(readAll(*c), "");
  EXPECT_EQ(readAll(*agent), "");
}

TEST_F(BrokerTest, StopStopsEvenWhenItsAnswerIsNotRead) {
  startBroker();
  auto c = dial();
  brokerRequest req;
  req.Version = kBrokerVersion;
  req.Control = "stop";
  ASSERT_TRUE(protocol::Write(*c, req).has_value());
  (void)c->Close();
  ASSERT_EQ(server_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(server_.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(BrokerTest, StreamAnswerAndByteCopyWithHalfClose) {
  startBroker();
  auto c = dial();
  auto req = streamRequest("shell");
  req.Config.RelayURL = "wss://relay.example/x";
  req.Config.TokenFile = tmp_.Join("token");
  req.Config.Route = "route-1";
  auto resp = exchange(c, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Version, kBrokerVersion);
  EXPECT_EQ(resp->Error, "");
  EXPECT_EQ(resp->Info.StreamType, "shell");
  EXPECT_EQ(resp->Info.SessionID, std::string(32, 'a'));
  EXPECT_EQ(resp->Parents, 0);
  EXPECT_EQ(opened_config_.RelayURL, "wss://relay.example/x");
  auto agent = agentEnd();
  ASSERT_TRUE(agent);

  // The command's end of stream reaches the Agent, and the Agent's answer
  // still comes back after it.
  ASSERT_TRUE(writeText(*c, "request bytes").has_value());
  ASSERT_TRUE(c->CloseWrite().has_value());
  EXPECT_EQ(readAll(*agent), "request bytes");
  ASSERT_TRUE(writeText(*agent, "answer after half-close").has_value());
  ASSERT_TRUE(dynamic_cast<netio::CloseWriter&>(*agent).CloseWrite().has_value());
  EXPECT_EQ(readAll(*c), "answer after half-close");
}

TEST_F(BrokerTest, ConcurrentStreamsCarryTheirBytesWholeAndInOrderBothWays) {
  // Each command sends its bytes in writes of its own odd size and then
  // half-closes; its Agent sends them all back and half-closes too.
  echo_agents_ = true;
  startBroker();
  struct Case {
    size_t size, chunk;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {4099, 13}, {65536, 65536}, {65537, 32768}, {262145, 65537}, {300007, 1 << 20}};
  std::vector<std::future<std::string>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [this, c]() -> std::string {
      std::string data(c.size, '\0');
      for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 11 + c.size + (i >> 12));
      auto conn = dial();
      auto resp = exchange(conn, streamRequest("shell"));
      if (!resp) return "exchange: " + resp.error().Text();
      if (!resp->Error.empty()) return "answer: " + resp->Error;
      auto sent = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < data.size(); at += c.chunk)
          if (!writeText(*conn, std::string_view(data).substr(at, c.chunk))) return false;
        return conn->CloseWrite().has_value();
      });
      const std::string back = readAll(*conn);
      if (!sent.get()) return "send failed";
      if (back != data) return "came back " + std::to_string(back.size()) + " bytes, not the same";
      return "";
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), "") << "size " << cases[i].size;
  std::lock_guard lk(echoes_mu_);
  for (auto& e : echoes_) e.get();
}

TEST_F(BrokerTest, AIEnforcementRefusesStreamsButNotControls) {
  enforcement_ = true;
  startBroker();
  EXPECT_EQ(*BrokerControl(base::Background(), path_, "status"), 3);
  for (bool unreadable : {false, true}) {
    policy_unreadable_ = unreadable;
    auto c = dial();
    auto resp = exchange(c, streamRequest("shell"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->Error, kBrokerAIRefusal);
    EXPECT_EQ(resp->Info, BrokerInfo{});
    EXPECT_EQ(readAll(*c), "");
  }
}

TEST_F(BrokerTest, AIEnforcementSwitchedOnEndsARunningStream) {
  startBroker();
  auto c = dial();
  auto resp = exchange(c, streamRequest("shell"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto agent = agentEnd();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(writeText(*c, "x").has_value());
  std::vector<uint8_t> one(1);
  ASSERT_TRUE(agent->Read(one).has_value());
  enforcement_ = true;
  // Within about 250 ms; a generous bound for a loaded machine.
  const auto until = netio::Clock::now() + 3s;
  (void)c->SetDeadline(until);
  (void)agent->SetDeadline(until);
  auto n = c->Read(one);
  ASSERT_FALSE(n.has_value());
  EXPECT_FALSE(base::Is(n.error(), base::ErrTimeout())) << n.error().Text();
  auto m = agent->Read(one);
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(base::Is(m.error(), base::ErrTimeout())) << m.error().Text();
}

TEST_F(BrokerTest, RequestsClosedWithoutAnswer) {
  startBroker();
  struct Case {
    const char* name;
    brokerRequest req;
  };
  auto versioned = streamRequest("shell");
  versioned.Version = 2;
  auto control2 = streamRequest("");
  control2.Version = 2;
  control2.Control = "status";
  auto far = streamRequest("shell", 32min);
  auto past = streamRequest("shell", -1ms);
  const std::vector<Case> cases = {
      {"another version", versioned},  {"control of another version", control2},
      {"unknown stream", streamRequest("exec")}, {"empty stream", streamRequest("")},
      {"32 minutes ahead", far},       {"1 ms in the past", past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial();
    auto resp = exchange(conn, c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "read frame header: EOF");
  }
  // Not a frame at all.
  auto conn = dial();
  ASSERT_TRUE(writeText(*conn, std::string("\0\0\0\x01\xff", 5)).has_value());
  EXPECT_EQ(readAll(*conn), "");
  // The broker still serves.
  EXPECT_TRUE(BrokerControl(base::Background(), path_, "status").has_value());
}

TEST_F(BrokerTest, TheConnectionAfterTheLimitIsClosedWithoutAnswer) {
  startBroker();
  // Every served stream holds its slot while its client keeps it open.
  std::vector<std::shared_ptr<netio::SocketConn>> held;
  for (int i = 0; i < kBrokerMaxConnections; ++i) {
    auto c = dial();
    auto resp = exchange(c, streamRequest("shell"));
    ASSERT_TRUE(resp.has_value()) << "stream " << i << ": " << resp.error().Text();
    held.push_back(c);
  }
  brokerRequest status;
  status.Version = kBrokerVersion;
  status.Control = "status";
  // The next connection is closed at once: not even a status request, which
  // a served connection answers first, gets an answer.
  auto extra = dial();
  auto refused = exchange(extra, status);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(base::Is(refused.error(), base::ErrTimeout())) << refused.error().Text();

  // A stream that ends gives its slot back.
  (void)held.back()->Close();
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 2000 && !served; ++i) {
    served = BrokerControl(base::Background(), path_, "status").has_value();
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(BrokerTest, OpeningAndSettingsFailuresAnswerTheirText) {
  startBroker();
  open_error_ = "dual-identity session failed closed: nope";
  auto c = dial();
  auto resp = exchange(c, streamRequest("file"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Error, "dual-identity session failed closed: nope");
  EXPECT_EQ(resp->Info, BrokerInfo{});
  EXPECT_EQ(resp->Parents, 0);

  auto bad = streamRequest("file");
  bad.Config.TransportMode = "fast";
  auto c2 = dial();
  auto resp2 = exchange(c2, bad);
  ASSERT_TRUE(resp2.has_value()) << resp2.error().Text();
  EXPECT_EQ(resp2->Error, "transport mode must be auto or relay-only");
}

TEST_F(BrokerTest, ClientExchange) {
  startBroker();
  admincore::Config config;
  config.BrokerSocket = path_;
  config.ConnectTimeout = 20s;
  config.KeyStore = "file";

  auto ok = brokerExchange(base::Background(), config, "shell");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Info.StreamType, "shell");
  EXPECT_EQ(ok->Info.Transport, "relay-wss");
  auto agent = agentEnd();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(writeText(*ok->Conn, "ping").has_value());
  ASSERT_TRUE(ok->Conn->CloseWrite().has_value());
  EXPECT_EQ(readAll(*agent), "ping");
  (void)ok->Conn->Close();

  // Unknown to the broker: closed without answer.
  auto unknown = brokerExchange(base::Background(), config, "exec");
  EXPECT_EQ(unknown.error().Text(), "read frame header: EOF");
  // An answer for another stream type.
  answered_stream_ = "file";
  EXPECT_EQ(brokerExchange(base::Background(), config, "shell").error().Text(), kErrInvalidBrokerProfile);
  answered_stream_.clear();
  // The broker's failure arrives as its text.
  enforcement_ = true;
  EXPECT_EQ(brokerExchange(base::Background(), config, "shell").error().Text(), kBrokerAIRefusal);
  // An unsafe socket directory is refused before connecting.
  ::chmod(tmp_.path().c_str(), 0750);
  EXPECT_EQ(brokerExchange(base::Background(), config, "shell").error().Text(), kErrUnsafeIPCPath);
  ::chmod(tmp_.path().c_str(), 0700);
}

TEST_F(BrokerTest, ControlOfAnotherVersionIsRefusedByTheClient) {
  // A fake broker answering version 2.
  auto l = netio::Listener::ListenUnix(path_, 0600);
  ASSERT_TRUE(l.has_value());
  std::thread fake([&] {
    auto s = (*l)->Accept();
    if (!s) return;
    brokerRequest req;
    (void)protocol::Read(**s, req);
    brokerResponse r;
    r.Version = 2;
    (void)protocol::Write(**s, r);
  });
  EXPECT_EQ(BrokerControl(base::Background(), path_, "status").error().Text(), kErrInvalidControlResponse);
  fake.join();
}

// Runs `body` in a child process as user 65534 that may still pass the
// owner's 0700 directory (CAP_DAC_OVERRIDE kept), so that only the peer
// check stands between it and the broker. Returns the child's exit code.
int asOtherUser(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) ::_exit(90);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(91);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = bits;
    data[0].permitted = bits;
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(92);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(BrokerTest, PeerOfAnotherUserIsClosedWithoutAnswer) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user";
  startBroker();
  // A status request, framed beforehand (the child only makes system calls).
  brokerRequest req;
  req.Version = kBrokerVersion;
  req.Control = "status";
  auto payload = codec::Marshal(req);
  ASSERT_TRUE(payload.has_value());
  std::string frame = {0, 0, static_cast<char>(payload->size() >> 8), static_cast<char>(payload->size() & 0xff)};
  frame.append(payload->begin(), payload->end());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
  int code = asOtherUser([&] {
    if (::getuid() != 65534) return 10;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 11;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 12;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;  // closed without answer
    return n > 0 ? 13 : 14;
  });
  EXPECT_EQ(code, 0);
  // The same request from this user is answered.
  EXPECT_TRUE(BrokerControl(base::Background(), path_, "status").has_value());
}

}  // namespace
}  // namespace brantel::admincore
