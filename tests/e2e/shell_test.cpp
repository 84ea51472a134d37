// The interactive shell as a user runs it: the real brantel executable on a
// pseudo-terminal of its own, a private home with the file key store and a
// pairing with the test Agent, which serves /bin/sh under a pseudo-terminal
// through the test relay. The device road goes through the Core broker that
// the shell starts on demand; the explicit relay road opens its session in
// the command's own process.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/broker_guard.h"
#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"
#include "tests/e2e/test_agent_pairing.h"
#include "tests/peers/agent/agent_process.h"
#include "tests/peers/relay/relay_process.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string kSubject = "box";
const std::string kRoute = "route-1";
const std::regex kVerifiedLine(
    "verified session=([0-9a-f]{32}) curve=X25519MLKEM768 "
    "profile=brantel-v2-x25519mlkem768-ed25519-mldsa65-session-proof\n");
constexpr auto kLong = std::chrono::seconds(90);

// A private home whose Admin identity is paired (shell on) with a test Agent
// that serves through a test relay, and a desktop configuration that names
// the Agent as the device "box".
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = testpeers::RelayProcess::Start();
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    token_file_ = home_.WriteFile("relay.token", relay_->Token() + "\n");

    ASSERT_EQ(Admin({"identity", "init", "--subject", "alice"}).exitCode, 0);
    RunResult exported = Admin({"identity", "export", "--out", Path("admin.bundle")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    instance_ = PairTestAgent([this](Words words) { return Admin(std::move(words)); }, Path("box"), kSubject,
                              {"--shell"});
    ASSERT_FALSE(instance_.empty());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    WriteDesktopConfig(false);
  }

  void TearDown() override {
    StopBrokers(home_);
    agent_.reset();
    relay_.reset();
  }

  std::string Path(const std::string& name) const { return home_.Path() + "/" + name; }
  std::string StatePath() const { return Path("admin/state.json"); }
  std::string KeyDir() const { return Path("admin/keys"); }

  // A local trust command with this home's state and file key store.
  RunResult Admin(Words words) {
    words.insert(words.begin() + 2, {"--state", StatePath(), "--key-dir", KeyDir(), "--key-store", "file"});
    return RunBrantel(words, home_.Env());
  }

  // The Agent joins the relay for one session after another.
  void StartAgent() {
    auto agent = testagent::AgentProcess::Start({"--bundle", Path("box.bundle"), "--secrets", Path("box.secrets"),
                                                 "--admin-bundle", Path("admin.bundle"), "--relay", relay_->URL(),
                                                 "--route", kRoute, "--token-file", token_file_, "--relay-ca",
                                                 relay_->CAFile()});
    ASSERT_TRUE(agent) << agent.error().Text();
    agent_ = std::move(*agent);
    ASSERT_TRUE(agent_->Next("joining"));
  }

  std::string DesktopConfig(bool enforced) const {
    nlohmann::ordered_json config = {
        {"state_path", StatePath()},
        {"key_dir", KeyDir()},
        {"key_store", "file"},
        {"connections",
         {{{"transport_mode", "relay-only"},
           {"subject", kSubject},
           {"instance", instance_},
           {"relay_url", relay_->URL()},
           {"route", kRoute},
           {"token_file", token_file_},
           {"relay_ca", relay_->CAFile()}}}}};
    if (enforced) config["ai_authorization"] = {{"enabled", true}, {"default_hours", 8}};
    return config.dump();
  }

  // The default desktop configuration, replaced in one step (the broker
  // reads it while the test writes).
  void WriteDesktopConfig(bool enforced) const { WriteAtomic(home_.DesktopConfigPath(), DesktopConfig(enforced)); }

  static void WriteAtomic(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << body;
    }
    ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  }

  std::unique_ptr<PtyProcess> StartShell(const Words& args, unsigned short rows = 30, unsigned short cols = 90,
                                         Environment env = {}) {
    if (env.empty()) env = home_.Env();
    Words words{"shell"};
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<PtyProcess>(BrantelBinary(), words, env, rows, cols);
  }

  // The audit events of the last shell: "started" and its final event, both
  // of type "shell" with the session's identifier; returns the final
  // event's result and reason code as "result/reason".
  std::string LastShellAudit(const std::string& session_id) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(Path("admin/audit.jsonl"));
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    if (entries.size() < 2) {
      ADD_FAILURE() << entries.size() << " audit events";
      return "";
    }
    const nlohmann::json& started = entries[entries.size() - 2];
    const nlohmann::json& final = entries.back();
    EXPECT_EQ(started["result"], "started");
    for (const nlohmann::json* e : {&started, &final}) {
      EXPECT_EQ((*e)["type"], "shell") << e->dump();
      EXPECT_EQ((*e)["session_id"], session_id) << e->dump();
      EXPECT_EQ((*e)["agent_subject"], kSubject) << e->dump();
    }
    return final.value("result", "") + "/" + final.value("reason_code", "");
  }

  // The Agent's next report of a session that got through the handshake.
  // The relay may hand the Agent, as it joins again, an Admin connection
  // that is just closing; the handshake on it fails and is skipped here.
  std::optional<nlohmann::json> NextOpenedSession(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto seen = agent_->Next("session", left);
      if (!seen || (*seen)["session_id"] != "") return seen;
    }
  }

  // Waits for the verified line and a live remote shell; returns the
  // session identifier.
  std::string AwaitLiveShell(PtyProcess& shell, const std::string& tag) {
    bool verified = shell.WaitFor(
        [](const std::string&, const std::string& err) { return err.find('\n') != std::string::npos; }, kLong);
    EXPECT_TRUE(verified) << "stderr: " << shell.Stderr() << "\nscreen: " << shell.Screen();
    std::smatch m;
    const std::string err = shell.Stderr();
    if (!std::regex_match(err, m, kVerifiedLine)) {
      ADD_FAILURE() << "stderr: " << err;
      return "";
    }
    shell.Type("echo " + tag + "-$((6*7))\r");
    EXPECT_TRUE(shell.WaitScreen(tag + "-42", kLong)) << shell.Screen();
    return m[1].str();
  }

  TempHome home_;
  std::unique_ptr<testpeers::RelayProcess> relay_;
  std::unique_ptr<testagent::AgentProcess> agent_;
  std::string token_file_;
  std::string instance_;
};

void ExpectRaw(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
}

void ExpectSameMode(const termios& want, const termios& got) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_TRUE(std::equal(std::begin(want.c_cc), std::end(want.c_cc), std::begin(got.c_cc)));
}

// The size the remote shell's terminal reports, asked with a fresh tag;
// empty when no answer came.
std::string RemoteSize(PtyProcess& shell, const std::string& tag) {
  shell.Type("echo " + tag + "=$(stty size | tr ' ' x)\r");
  const std::regex answer(tag + "=(\\d+x\\d+)");
  std::smatch m;
  shell.WaitFor(
      [&](const std::string& screen, const std::string&) { return std::regex_search(screen, answer); }, kLong);
  const std::string screen = shell.Screen();
  return std::regex_search(screen, m, answer) ? m[1].str() : "";
}

bool Contains(const nlohmann::json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(ShellTest, BrokeredShellInATerminal) {
  EXPECT_TRUE(BrokerSockets(home_).empty());
  Environment env = home_.Env();
  env["TERM"] = "vt100";
  auto shell = StartShell({kSubject}, 30, 90, env);
  const termios before = shell->InitialMode();
  // A new terminal starts in the cooked mode that must come back.
  EXPECT_EQ(before.c_lflag & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
  const std::string session_id = AwaitLiveShell(*shell, "marker");
  ASSERT_FALSE(session_id.empty());

  // The verified line came on standard error before any remote output.
  ASSERT_TRUE(shell->StderrBeforeFirstOutput());
  EXPECT_EQ(*shell->StderrBeforeFirstOutput(), shell->Stderr().size());
  // The session went through the broker the shell started. The broker
  // runs in a session of its own and keeps nothing of the terminal.
  const std::vector<std::string> sockets = BrokerSockets(home_);
  ASSERT_EQ(sockets.size(), 1u);
  const pid_t broker = ListenerOf(sockets[0]);
  ASSERT_GT(broker, 0);
  EXPECT_EQ(::getsid(broker), broker);
  EXPECT_NE(::getsid(broker), ::getsid(shell->Pid()));
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(broker) + "/fd", ec))
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), shell->TerminalPath()) << fd.path();
  RunResult status = RunBrantel({"core", "status"}, home_.Env());
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(std::regex_match(status.out, std::regex("Core status: \\d+ cached endpoint connections\n")))
      << status.out;

  ExpectRaw(shell->Mode());
  shell->Type("echo term=$TERM\r");
  EXPECT_TRUE(shell->WaitScreen("term=vt100", kLong)) << shell->Screen();
  EXPECT_EQ(RemoteSize(*shell, "first"), "30x90");

  // A window change reaches the remote terminal. The resize and the typed
  // command travel separately, so the question is asked until the new size
  // shows.
  shell->Resize(40, 100);
  std::string size;
  for (int i = 0; i < 20 && size != "40x100"; ++i) size = RemoteSize(*shell, "resized" + std::to_string(i));
  EXPECT_EQ(size, "40x100");

  // Interrupt and other control keys go to the remote shell, not to brantel.
  shell->Type("echo sleeping-$((2*2)); sleep 600\r");
  ASSERT_TRUE(shell->WaitScreen("sleeping-4", kLong)) << shell->Screen();
  // The interrupt is sent until the sleep has gone (it may come before the
  // sleep has started). It flushes what was typed ahead, so the question
  // whether the shell answers again follows each interrupt.
  bool interrupted = false;
  for (int i = 0; i < 45 && !interrupted; ++i) {
    shell->Type("\x03");
    shell->Type("echo after-$((1+1))\r");
    interrupted = shell->WaitScreen("after-2", 2s);
  }
  EXPECT_TRUE(interrupted) << shell->Screen();
  EXPECT_FALSE(shell->Exited());

  // Bulk output comes through whole and in order.
  std::string numbers;
  for (int i = 1; i <= 50000; ++i) numbers += std::to_string(i) + "\r\n";
  shell->Type("seq 1 50000\r");
  EXPECT_TRUE(shell->WaitScreen(numbers, kLong)) << shell->Screen().size();

  // Bulk input too, in many input messages, held back while the remote
  // program does not read. The remote terminal reads it byte by byte.
  shell->Type("stty -icanon -echo; echo ready-$((1+2)); head -c 100000 | wc -c; stty icanon echo\r");
  ASSERT_TRUE(shell->WaitScreen("ready-3", kLong)) << shell->Screen();
  std::string paste;
  for (int i = 0; paste.size() < 100000; ++i) paste += static_cast<char>('a' + i % 26);
  paste.resize(100000);
  shell->Type(paste);
  EXPECT_TRUE(shell->WaitFor(
      [](const std::string& screen, const std::string&) {
        return std::regex_search(screen, std::regex("ready-3\r\n\\s*100000\r\n"));
      },
      kLong))
      << shell->Screen().substr(shell->Screen().rfind("ready-3"));

  shell->Type("exit 7\r");
  EXPECT_EQ(shell->Wait(kLong), 7);
  // Nothing else holds its standard error (the broker has its own).
  EXPECT_TRUE(shell->StderrClosed());
  // Nothing but the verified line on standard error: the remote status is
  // passed through silently.
  EXPECT_TRUE(std::regex_match(shell->Stderr(), kVerifiedLine)) << shell->Stderr();
  ExpectSameMode(before, shell->Mode());
  EXPECT_EQ(LastShellAudit(session_id), "exited/");

  auto seen = agent_->Next("terminal", kLong);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["session_id"], session_id);
  EXPECT_EQ((*seen)["error"], "");
  EXPECT_TRUE(Contains((*seen)["types"], "input")) << seen->dump();
  EXPECT_TRUE(Contains((*seen)["types"], "resize")) << seen->dump();
  // An interactive shell ends at the exit without acknowledging it.
  EXPECT_FALSE(Contains((*seen)["types"], "exit-ack")) << seen->dump();
}

TEST_F(ShellTest, TerminalModeIsRestoredOnEveryWayOut) {
  enum class End { kType, kKillAgent, kSignal };
  struct Case {
    const char* name;
    End end;
    std::string keys;  // kType
    int exitCode;
    std::string errorLine;  // after the verified line; empty: none
    std::string audit;      // the final audit event: result/reason
    int signal = 0;         // kSignal
  };
  const std::string canceled = "brantel: read shell stream: context canceled\n";
  const Case cases[] = {
      {"exit", End::kType, "exit\r", 0, "", "exited/"},
      {"remote status", End::kType, "exit 3\r", 3, "", "exited/"},
      {"agent dies", End::kKillAgent, "", 69, "brantel: read shell stream: read frame header: EOF\n",
       "failed/session-failed"},
      {"SIGTERM", End::kSignal, "", 69, canceled, "failed/client-canceled", SIGTERM},
      {"SIGHUP", End::kSignal, "", 69, canceled, "failed/client-canceled", SIGHUP},
      {"SIGINT", End::kSignal, "", 69, canceled, "failed/client-canceled", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!agent_) {
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    auto shell = StartShell({kSubject});
    const termios before = shell->InitialMode();
    const std::string session_id = AwaitLiveShell(*shell, "live");
    ASSERT_FALSE(session_id.empty());
    ExpectRaw(shell->Mode());
    switch (c.end) {
      case End::kType: shell->Type(c.keys); break;
      case End::kKillAgent: agent_->Stop(); break;
      case End::kSignal: shell->Signal(c.signal); break;
    }
    EXPECT_EQ(shell->Wait(kLong), c.exitCode);
    ExpectSameMode(before, shell->Mode());
    const std::string err = shell->Stderr();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, kVerifiedLine) && m.position(0) == 0) << err;
    EXPECT_EQ(err.substr(std::min(err.size(), static_cast<size_t>(m.length(0)))), c.errorLine);
    EXPECT_EQ(LastShellAudit(session_id), c.audit);
    if (c.end == End::kKillAgent) {
      agent_.reset();
    } else {
      EXPECT_TRUE(agent_->Next("terminal", kLong));
    }
  }
}

TEST_F(ShellTest, ExplicitRelayRoadWithoutBroker) {
  // The explicit road reads no desktop configuration: one the device road
  // could not load is left unread (the AI gate only looks for its policy).
  WriteAtomic(home_.DesktopConfigPath(), R"({"state_path": 7})");
  RunResult device = RunBrantel({"shell", kSubject}, home_.Env());
  EXPECT_EQ(device.exitCode, 78) << device.err;

  const Words flags{"--state", StatePath(), "--key-dir", KeyDir(), "--key-store", "file", "--relay", relay_->URL(),
                    "--route", kRoute, "--token-file", token_file_, "--relay-ca", relay_->CAFile(),
                    "--relay-server-name", "localhost", "--connect-timeout", "45s"};
  // The Agent named exactly, and the one paired Agent taken without names.
  for (const Words& selection : {Words{"--agent-subject", kSubject, "--agent-instance", instance_}, Words{}}) {
    SCOPED_TRACE(selection.size());
    Words args = flags;
    args.insert(args.end(), selection.begin(), selection.end());
    auto shell = StartShell(args);
    const termios before = shell->InitialMode();
    const std::string session_id = AwaitLiveShell(*shell, "relay");
    ASSERT_FALSE(session_id.empty());
    ExpectRaw(shell->Mode());
    shell->Type("exit 5\r");
    EXPECT_EQ(shell->Wait(kLong), 5);
    EXPECT_TRUE(std::regex_match(shell->Stderr(), kVerifiedLine)) << shell->Stderr();
    ExpectSameMode(before, shell->Mode());
    EXPECT_EQ(LastShellAudit(session_id), "exited/");
    auto opened = NextOpenedSession(kLong);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["session_id"], session_id);
    EXPECT_EQ((*opened)["stream_type"], "shell");
    auto seen = agent_->Next("terminal", kLong);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["session_id"], session_id);
  }

  // A selection the client settings refuse (a plain error), and one that
  // names no paired Agent, fail before any session.
  struct Refusal {
    Words selection;
    int exitCode;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"--agent-subject", kSubject}, 1, "brantel: Agent subject and instance must be selected together\n"},
      {{"--agent-subject", kSubject, "--agent-instance", "other"}, 77,
       "brantel: selected agent identity is not paired\n"},
  };
  for (const Refusal& refusal : refusals) {
    Words args{"shell"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), refusal.selection.begin(), refusal.selection.end());
    RunResult r = RunBrantel(args, home_.Env());
    EXPECT_EQ(r.exitCode, refusal.exitCode);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal.err);
  }
  auto extra = NextOpenedSession(2s);
  EXPECT_FALSE(extra) << "a session was opened: " << extra->dump();

  // No broker was started or even located.
  EXPECT_FALSE(std::filesystem::exists(home_.Path() + "/.brantel-core"));
}

TEST_F(ShellTest, AIEnforcementEndsABrokeredShell) {
  // Enforcement switched on, and a policy that can no longer be read, both
  // close the broker to unrestricted streams.
  struct Switch {
    const char* name;
    std::function<void()> apply;
  };
  const Switch switches[] = {
      {"enforcement on", [&] { WriteDesktopConfig(true); }},
      {"policy unreadable", [&] { ASSERT_EQ(::chmod(home_.DesktopConfigPath().c_str(), 0640), 0); }},
  };
  const std::string plain = Path("plain/config.json");
  WriteAtomic(plain, DesktopConfig(false));
  Environment other = home_.Env();
  other["XDG_CONFIG_HOME"] = Path("other-config");
  for (const Switch& change : switches) {
    SCOPED_TRACE(change.name);
    auto shell = StartShell({kSubject});
    const termios before = shell->InitialMode();
    const std::string session_id = AwaitLiveShell(*shell, "live");
    ASSERT_FALSE(session_id.empty());

    change.apply();
    const auto switched = std::chrono::steady_clock::now();
    auto code = shell->Wait(kLong);
    const auto ended = std::chrono::steady_clock::now() - switched;
    // The broker's policy watcher ends the stream long before the shell's
    // 30-minute lifetime; the bound is generous for a loaded machine.
    EXPECT_LT(ended, 15s);
    EXPECT_EQ(code, 69);
    EXPECT_TRUE(shell->Stderr().ends_with("\nbrantel: read shell stream: read frame header: EOF\n"))
        << shell->Stderr();
    ExpectSameMode(before, shell->Mode());
    EXPECT_EQ(LastShellAudit(session_id), "failed/session-failed");

    // A new stream request that passes the command line's own gate (another
    // configuration directory and a --config without the policy) is refused
    // by the broker; its controls are still answered.
    RunResult refused = RunBrantel({"shell", kSubject, "--config", plain}, other);
    EXPECT_EQ(refused.exitCode, 69);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "brantel: AI authorization is required; unrestricted Core IPC is disabled\n");
    RunResult status = RunBrantel({"core", "status"}, home_.Env());
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(std::regex_match(status.out, std::regex("Core status: \\d+ cached endpoint connections\n")))
        << status.out;

    // With the policy off again the same broker opens shells.
    WriteDesktopConfig(false);
    auto again = StartShell({kSubject});
    ASSERT_FALSE(AwaitLiveShell(*again, "again").empty());
    again->Type("exit\r");
    EXPECT_EQ(again->Wait(kLong), 0);
  }
}

TEST_F(ShellTest, CoreStopEndsABrokeredShell) {
  auto shell = StartShell({kSubject});
  const termios before = shell->InitialMode();
  const std::string session_id = AwaitLiveShell(*shell, "live");
  ASSERT_FALSE(session_id.empty());
  const std::vector<std::string> sockets = BrokerSockets(home_);
  ASSERT_EQ(sockets.size(), 1u);

  // Stop answers first, then the broker closes the streams it serves and
  // removes its socket.
  RunResult stop = RunBrantel({"core", "stop"}, home_.Env());
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_TRUE(std::regex_match(stop.out, std::regex("Core stop: \\d+ cached endpoint connections\n"))) << stop.out;
  EXPECT_EQ(shell->Wait(kLong), 69);
  EXPECT_TRUE(shell->Stderr().ends_with("\nbrantel: read shell stream: read frame header: EOF\n")) << shell->Stderr();
  ExpectSameMode(before, shell->Mode());
  EXPECT_EQ(LastShellAudit(session_id), "failed/session-failed");
  for (int i = 0; i < 1000 && !BrokerSockets(home_).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(BrokerSockets(home_).empty());

  // The next shell starts a broker again on demand.
  auto again = StartShell({kSubject});
  ASSERT_FALSE(AwaitLiveShell(*again, "again").empty());
  EXPECT_EQ(BrokerSockets(home_), sockets);
  again->Type("exit\r");
  EXPECT_EQ(again->Wait(kLong), 0);
}

TEST_F(ShellTest, LifetimeEndsABrokeredShell) {
  // Long enough to come up on a loaded machine; the shell then sits idle.
  auto shell = StartShell({kSubject, "--timeout", "10s"});
  const termios before = shell->InitialMode();
  const std::string session_id = AwaitLiveShell(*shell, "live");
  ASSERT_FALSE(session_id.empty());
  EXPECT_EQ(shell->Wait(kLong), 69);
  const std::string err = shell->Stderr();
  EXPECT_TRUE(err.ends_with("\nbrantel: read shell stream: context deadline exceeded\n")) << err;
  ExpectSameMode(before, shell->Mode());
  EXPECT_EQ(LastShellAudit(session_id), "failed/client-canceled");
}

}  // namespace
}  // namespace brantel::e2e
