/*
 * Checks the table matcher on hand-written rows, and TCPPeerOwner on a real loopback connection.
 */
#include "internal/platform/tcpowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/internal.h"

namespace brantel::platform {
namespace {

// Builds the IPv4-mapped form that fromSockaddr and parseEndpoint produce, so the endpoints
// compare equal with parsed rows.
TCPEndpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  TCPEndpoint e;
  e.addr[10] = e.addr[11] = 0xff;
  e.addr[12] = a;
  e.addr[13] = b;
  e.addr[14] = c;
  e.addr[15] = d;
  e.port = port;
  return e;
}

// Lines as the kernel writes them on a little-endian machine.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(TCPOwner, ReadsTheServerSideOfTheConnectionThenTheListener) {
  const TCPEndpoint server = v4(127, 0, 0, 1, 7000);  // port 0x1B58
  const TCPEndpoint client = v4(127, 0, 0, 1, 40000); // port 0x9C40
  const std::string listener0 =
      "   0: 0100007F:1B58 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n";
  const std::string listenerAny =
      "   1: 00000000:1B58 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1\n";
  const std::string accepted =
      "   2: 0100007F:1B58 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    65534        0 3 1\n";
  // The client's own socket: its local side is the client and its state is not listening, so it
  // matches neither rule.
  const std::string own =
      "   3: 0100007F:9C40 0100007F:1B58 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n";
  const std::string mapped6 =
      "   0: 0000000000000000FFFF00000100007F:1B58 0000000000000000FFFF00000100007F:9C40 01 "
      "00000000:00000000 00:00000000 00000000  4242        0 5 1\n";
  struct Case {
    const char* name;
    std::string table;
    int uid;  // -1: not found
  };
  const Case cases[] = {
      {"accepted socket first", kHeader + own + listener0 + accepted, 65534},
      {"listener on the address", kHeader + own + listener0, 1000},
      {"wildcard listener", kHeader + listenerAny, 1001},
      {"IPv4-mapped in the IPv6 table", kHeader + mapped6, 4242},
      {"only the client's own socket", kHeader + own, -1},
      {"empty", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = tcpPeerOwnerIn(c.table, server, client);
    if (c.uid < 0) {
      ASSERT_FALSE(owner);
      EXPECT_EQ(owner.error().Text(), "owner of TCP peer not found");
    } else {
      ASSERT_TRUE(owner) << owner.error().Text();
      EXPECT_EQ(*owner, static_cast<uid_t>(c.uid));
    }
  }
}

TEST(TCPOwner, OwnListenerOnLoopback) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero in the zeroed address lets the kernel pick a port, which getsockname then reads back
  // for connect.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The connection is never accepted, but whichever row answers belongs to this process, so the
  // owner is its effective user.
  auto owner = TCPPeerOwner(c);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, geteuid());
  close(c);
  close(l);
}

}  // namespace
}  // namespace brantel::platform
