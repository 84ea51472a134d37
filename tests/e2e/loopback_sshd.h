// A private OpenSSH server on loopback for the tests that reach a device's
// own SSH server: its host and user keys, an ssh-agent holding nothing yet,
// and a wrapper first on PATH that makes the system ssh client read the
// test's own known_hosts (the client reads known_hosts from the account's
// home in the user database, not from $HOME), which pins the server's host
// key under one alias.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/e2e/pty.h"
#include "tests/e2e/run.h"

namespace brantel::e2e {

class LoopbackSSHD {
 public:
  // Everything lives in `dir` (made here, mode 0700); `host_alias` is the
  // name the host key is pinned under. Failures are test failures; check
  // Started().
  LoopbackSSHD(const std::string& dir, const std::string& host_alias);
  // Stops ssh-agent and the server.
  ~LoopbackSSHD();
  LoopbackSSHD(const LoopbackSSHD&) = delete;
  LoopbackSSHD& operator=(const LoopbackSSHD&) = delete;

  bool Started() const { return started_; }
  // The server's "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + port_; }
  // The current account, which the server accepts the user key for.
  const std::string& User() const { return user_; }
  // PATH with the wrapper first, and SSH_AUTH_SOCK, added to `env`.
  Environment ClientEnv(Environment env) const;
  // Loads the user key into ssh-agent (a test failure if that fails).
  void AddKey() const;
  const std::string& Dir() const { return dir_; }
  std::string KnownHosts() const { return dir_ + "/known_hosts"; }

 private:
  std::string dir_, port_, user_;
  std::unique_ptr<PtyProcess> sshd_;
  pid_t agent_ = -1;
  bool started_ = false;
};

}  // namespace brantel::e2e
