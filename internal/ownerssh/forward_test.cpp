// The plain parts of the Owner forward: its address checks, the ssh
// argument lists, the captured standard error, and how its end is judged.
#include "internal/ownerssh/forward.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ownerssh/internal.h"

namespace brantel::ownerssh {
namespace {

// An empty want means both addresses are accepted and each one's String() gives back the input
// text exactly.
TEST(ForwardAddresses, ListenAndTargetChecks) {
  const std::string listenText = "listen address must be a canonical loopback IP:port";
  const std::string targetText = "target must be a canonical reachable IP:port";
  struct Case {
    std::string listen, target, want;  // want "" when both pass
  };
  // The cases show that port 0 is allowed for listen but not for target, and that hostnames,
  // zero-padded octets, unspecified addresses and multicast addresses are rejected.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "10.0.0.5:5432", ""},
      {"[::1]:8022", "[2001:db8::1]:443", ""},
      {"127.0.0.1:0", "127.0.0.1:22", ""},
      {"192.168.1.2:0", "10.0.0.5:5432", listenText},
      {"localhost:0", "10.0.0.5:5432", listenText},
      {"127.000.0.1:0", "10.0.0.5:5432", listenText},
      {"127.0.0.1:0", "db.internal:5432", targetText},
      {"127.0.0.1:0", "127.000.0.1:22", targetText},
      {"127.0.0.1:0", "10.0.0.5:0", targetText},
      {"127.0.0.1:0", "0.0.0.0:22", targetText},
      {"127.0.0.1:0", "[::]:22", targetText},
      {"127.0.0.1:0", "224.0.0.251:5353", targetText},
      {"127.0.0.1:0", "[ff02::fb]:5353", targetText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.target);
    auto got = forwardAddresses(c.listen, c.target);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->first.String(), c.listen);
      EXPECT_EQ(got->second.String(), c.target);
    } else {
      // ASSERT_FALSE stops the case before error() is read on a success.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(SSHArguments, MasterAndCheck) {
  auto listen = base::ParseAddrPort("127.0.0.1:8080");
  ASSERT_TRUE(listen);
  const std::vector<std::string> want = {
      "-F", "/dev/null", "-M", "-N", "-S", "/tmp/brantel-forward-x/control",
      "-o", "ControlPersist=no", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
      "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o", "ForwardAgent=no",
      "-o", "HostKeyAlias=build-box", "-o", "HostName=127.0.0.1", "-o", "ProxyCommand=none",
      "-o", "ProxyJump=none", "-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15",
      "-o", "ServerAliveCountMax=2", "-o", "ExitOnForwardFailure=yes", "-p", "40022",
      "-L", "127.0.0.1:8080:10.0.0.5:5432", "admin@127.0.0.1"};
  auto got = masterArguments("/tmp/brantel-forward-x/control", "build-box", 40022, *listen, "10.0.0.5:5432", "admin");
  // The count is 39: 6 leading entries, 14 -o pairs, -p with its port, -L with its value, and the
  // destination.
  EXPECT_EQ(got.size(), 39u);
  EXPECT_EQ(got, want);
  // An IPv6 listen address is bracketed; the target keeps its own text.
  auto v6 = base::ParseAddrPort("[::1]:8080");
  ASSERT_TRUE(v6);
  // Index 37 is the value after -L. Only the listen side is bracketed here, because the target
  // text already carries its own brackets.
  EXPECT_EQ(masterArguments("c", "a", 1, *v6, "[2001:db8::1]:443", "u")[37], "[::1]:8080:[2001:db8::1]:443");
  EXPECT_EQ(checkArguments("/tmp/d/control", "admin"),
            (std::vector<std::string>{"-F", "/dev/null", "-S", "/tmp/d/control", "-O", "check", "admin@127.0.0.1"}));
}

TEST(ForwardErrors, KeepsTheLast4096BytesTrimmed) {
  forwardErrors e;
  std::string head(5000, 'a');
  const std::string tail = "  Permission denied (publickey).\r\n";
  // The 5000 bytes alone already exceed the cap, so the buffer is trimmed to 4096 before the tail
  // arrives.
  ASSERT_TRUE(e.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())));
  auto n = e.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, tail.size());
  const std::string got = e.String();
  // 5000 + 34 bytes are cut to the last 4096, which is 4062 'a's and the 34-byte tail. String()
  // then drops the trailing "\r\n", while the tail's leading spaces stay because they are
  // interior.
  EXPECT_EQ(got, std::string(4096 - tail.size(), 'a') + "  Permission denied (publickey).");
  // A fresh collector with nothing written returns "".
  forwardErrors blank;
  EXPECT_EQ(blank.String(), "");
}

TEST(ForwardEnd, AFailedInnerTunnelIsAFailureAndOtherEndsAreJudgedByTheMaster) {
  const base::Error exit("exit status 255");
  const base::Error inner("accept tcp: too many open files");
  struct Case {
    std::string name;
    ForwardEnd end;
    std::string error;  // "" for none
    std::string result;
  };
  // Each ForwardEnd here takes, in order: a flag, the master's error, the inner error, whether the
  // forward became ready, and captured stderr. The first case shows that an inner error fails the
  // forward even with the flag set.
  const std::vector<Case> cases = {
      // The watcher cancelled the forward for the inner tunnel's failure:
      // the master ended by that cancellation, yet the forward failed.
      {"inner tunnel failed", {true, std::nullopt, inner, true, ""},
       "owner-forward-failed: inner Agent tunnel: accept tcp: too many open files", "failed"},
      {"the master failed on its own", {false, exit, std::nullopt, true, "Connection closed by remote host"},
       "owner-forward-failed: Connection closed by remote host: exit status 255", "failed"},
      {"the caller's end, a guard or Close", {true, exit, std::nullopt, true, ""}, "", "completed"},
      {"the master exited well", {false, std::nullopt, std::nullopt, true, ""}, "", "completed"},
      {"never ready", {false, std::nullopt, std::nullopt, false, ""}, "", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, result] = endOfForward(c.end);
    EXPECT_EQ(err ? err->Text() : "", c.error);
    EXPECT_EQ(result, c.result);
    // base::Is confirms the returned error still wraps the inner tunnel's error, so callers can
    // match on it.
    if (c.end.innerError && err) {
      EXPECT_TRUE(base::Is(*err, *c.end.innerError));
    }
  }
}

}  // namespace
}  // namespace brantel::ownerssh
