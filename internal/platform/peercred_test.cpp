/*
 * Checks PeerCredentialsOf on a socketpair, where each end's peer is this same process, and on a
 * pipe, where getsockopt fails.
 */
#include "internal/platform/peercred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace brantel::platform {
namespace {

TEST(PeerCredentials, BothEndsOfALocalPairAreThisProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  for (int fd : fds) {
    auto cred = PeerCredentialsOf(fd);
    ASSERT_TRUE(cred.has_value()) << cred.error().Text();
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, ::getgid());
    EXPECT_EQ(cred->pid, ::getpid());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PeerCredentials, NotASocket) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto cred = PeerCredentialsOf(p[0]);
  ASSERT_FALSE(cred.has_value());
  // The errno survives in the error, and the text is the fixed prefix followed by the OS message
  // for ENOTSOCK.
  EXPECT_EQ(base::ErrnoOf(cred.error()), ENOTSOCK);
  EXPECT_EQ(cred.error().Text(), "read peer credentials: socket operation on non-socket");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace brantel::platform
