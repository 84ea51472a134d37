/*
 * Builds a throwaway OpenSSH server on a free loopback port. The constructor makes the directory,
 * creates ed25519 host and user keys, writes authorized_keys, known_hosts, the ssh wrapper and
 * sshd_config, starts sshd under a pty, waits until it accepts TCP, then starts ssh-agent on a
 * socket in the directory. ClientEnv and AddKey use those paths, so they only work after a
 * successful construction.
 */
#include "tests/e2e/loopback_sshd.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/netio/socket.h"

namespace brantel::e2e {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& p, const std::string& body, unsigned mode) {
  std::ofstream(p) << body;
  ::chmod(p.c_str(), mode);
}

}  // namespace

LoopbackSSHD::LoopbackSSHD(const std::string& dir, const std::string& host_alias) : dir_(dir) {
  // The lambda is needed because ASSERT_* returns from the enclosing void function on failure, and
  // an early return leaves started_ false.
  [&] {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ + "/bin").c_str(), 0700), 0);
    for (const std::string key : {"host_key", "user_key"}) {
      RunResult made = RunProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + key},
                                  RunOptions{.env = BaseEnvironment()});
      ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/user_key.pub"), 0600);
    writeFile(KnownHosts(), host_alias + " " + readFile(dir_ + "/host_key.pub"), 0600);
    writeFile(dir_ + "/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile=" + KnownHosts() + " \"$@\"\n",
              0755);
    {
      auto probe = netio::Listener::ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(probe);
      const std::string a = (*probe)->Addr().String();
      port_ = a.substr(a.rfind(':') + 1);
    }
    writeFile(dir_ + "/sshd_config",
              "ListenAddress 127.0.0.1\nPort " + port_ + "\nHostKey " + dir_ + "/host_key\nAuthorizedKeysFile " +
                  dir_ + "/authorized_keys\nPidFile " + dir_ + "/sshd.pid\nStrictModes no\nUsePAM no\n" +
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n" +
                  "AllowTcpForwarding yes\nLogLevel ERROR\n",
              0600);
    if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
    sshd_ = std::make_unique<PtyProcess>("/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", dir_ + "/sshd_config"},
                                         BaseEnvironment());
    // The server is up once it accepts connections.
    bool up = false;
    // This makes at most 200 tries, each a dial of up to 1s plus a 50ms sleep. It stops early if
    // sshd exits, so the assertion then shows its stderr.
    for (int i = 0; i < 200 && !up && !sshd_->Exited(); ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
      up = bool(netio::DialTCP(ctx, Address()));
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << sshd_->Stderr();
    RunResult agent = RunProgram("/usr/bin/ssh-agent", {"-s", "-a", dir_ + "/agent.sock"},
                                 RunOptions{.env = BaseEnvironment()});
    ASSERT_EQ(agent.exitCode, 0) << agent.err;
    std::smatch m;
    // ssh-agent -s prints shell assignments; the PID is taken from them so the destructor can
    // signal the agent.
    ASSERT_TRUE(std::regex_search(agent.out, m, std::regex("SSH_AGENT_PID=([0-9]+)")));
    agent_ = std::stoi(m[1].str());
    user_ = ::getpwuid(::getuid())->pw_name;
    started_ = true;
  }();
}

LoopbackSSHD::~LoopbackSSHD() {
  // agent_ stays -1 when setup stopped before the agent started, so nothing is signalled.
  if (agent_ > 0) ::kill(agent_, SIGTERM);
  sshd_.reset();
}

Environment LoopbackSSHD::ClientEnv(Environment env) const {
  // Putting dir_/bin first makes "ssh" resolve to the wrapper, which points the client at the
  // test's known_hosts.
  env["PATH"] = dir_ + "/bin:" + env["PATH"];
  env["SSH_AUTH_SOCK"] = dir_ + "/agent.sock";
  return env;
}

void LoopbackSSHD::AddKey() const {
  RunResult added = RunProgram("/usr/bin/ssh-add", {"-q", dir_ + "/user_key"}, RunOptions{.env = ClientEnv(BaseEnvironment())});
  ASSERT_EQ(added.exitCode, 0) << added.err;
}

}  // namespace brantel::e2e
