// The QUIC path connection between a client and a server of this package
// over two loopback UDP sockets: the stream, the TLS state, the unreachable
// paths, and the peer filter. The refusals that fail closed are tested
// against the test Agent's QUIC server.
#include "internal/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "internal/base/clock.h"
#include "internal/transport/ice/path_testing.h"
#include "tests/peers/agent/agent.h"

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;
const std::string kScope(64, 'a');
const AddrPort kLoopback{*Addr::Parse("127.0.0.1"), 0};

std::shared_ptr<UDPPath> Listen() {
  auto p = UDPPath::Listen(kLoopback);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// A path that fails or ends on request, around a real one.
class FaultPath final : public ForwardingPath {
 public:
  explicit FaultPath(std::shared_ptr<UDPPath> inner) : ForwardingPath(inner), udp_(std::move(inner)) {}
  std::atomic<int> write_errno = 0;
  Status WriteTo(std::span<const uint8_t> d, const AddrPort& to) override {
    if (int e = write_errno.load()) return base::Fail(base::ErrnoError(e, "write udp"));
    return ForwardingPath::WriteTo(d, to);
  }
  Status WriteSegments(std::span<const uint8_t> d, size_t segment, const AddrPort& to) override {
    return WriteEach(d, segment, to);
  }
  UDPPath& Inner() { return *udp_; }

 private:
  std::shared_ptr<UDPPath> udp_;
};

// Loses the datagrams it sends whose numbers (from 0) are listed, as the
// network would: the write succeeds.
class LossyPath final : public ForwardingPath {
 public:
  LossyPath(std::shared_ptr<DatagramPath> inner, std::vector<int> lost)
      : ForwardingPath(std::move(inner)), lost_(std::move(lost)) {}
  Status WriteTo(std::span<const uint8_t> d, const AddrPort& to) override {
    const int n = sent_++;  // the driver thread's only
    if (std::find(lost_.begin(), lost_.end(), n) != lost_.end()) return base::Ok();
    return ForwardingPath::WriteTo(d, to);
  }
  Status WriteSegments(std::span<const uint8_t> d, size_t segment, const AddrPort& to) override {
    return WriteEach(d, segment, to);
  }

 private:
  const std::vector<int> lost_;
  int sent_ = 0;
};

// The server side: the Agent's TLS profile with its faults, accepting one
// client and echoing its stream.
struct Server {
  std::shared_ptr<UDPPath> path = Listen();
  std::shared_ptr<DatagramPath> served;  // the path the server reads, when not `path` itself
  std::future<Result<std::shared_ptr<Conn>>> accepted;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread echo;

  void Start(const testagent::Faults& faults, const AddrPort& client) {
    auto [c, stop] = base::WithCancel(base::Background());
    ctx = c;
    cancel = stop;
    path->SetRemote(client);
    testagent::Config config{Pair().agent, Pair().admin.bundle, faults};
    auto tls = testagent::ServerContext(config);
    ASSERT_TRUE(tls) << tls.error().Text();
    BridgeOptions bridge;
    bridge.require_alpn = !faults.no_alpn;
    const std::vector<uint8_t> admin = Pair().admin.bundle.CertificateDER;
    bridge.verify = [admin](const netio::ConnectionState& s) -> Status {
      if (s.peer_certificates.size() != 1 || s.peer_certificates[0] != admin)
        return base::Fail("agent: client certificate is not the paired Admin's");
      return base::Ok();
    };
    accepted = std::async(std::launch::async, [this, tls = *tls, bridge] {
      return acceptQUIC(ctx, served ? served : path, tls, bridge, kScope, 3);
    });
  }
  ~Server() {
    if (cancel) cancel();
  }
};

base::Context Timeout(std::chrono::milliseconds d) {
  static std::vector<base::CancelFunc> keep;  // cancels run at exit
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Everything `conn` delivers until the end of its stream.
Bytes ReadAll(Conn& conn) {
  Bytes got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
      return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

TEST(QuicTest, StreamStateAndTheServersRecord) {
  Server server;
  auto client_path = Listen();
  server.Start({}, client_path->Local());
  client_path->SetRemote(server.path->Local());
  // Datagrams from anyone but the selected peer are dropped.
  auto stranger = Listen();
  const Bytes junk(1200, 0xc3);
  ASSERT_TRUE(stranger->WriteTo(junk, client_path->Local()));

  auto conn = dialQUIC(Timeout(10s), client_path, QuicClientConfig(), kScope, 3);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto served = server.accepted.get();
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_GE((*conn)->DroppedDatagrams(), 1u);

  // The server echoes; both directions carry several windows' worth.
  std::shared_ptr<Conn> peer = *served;
  std::jthread echo([peer] {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = peer->Read(buf);
      if (!n) break;
      if (!base::WriteFull(*peer, std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)peer->CloseWrite();
  });
  const Bytes sent = Random(3 << 20);
  std::jthread writer([&] {
    EXPECT_TRUE(base::WriteFull(**conn, sent));
    EXPECT_TRUE((*conn)->CloseWrite());
  });
  Bytes got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == sent) << got.size();

  const auto state = (*conn)->ConnectionState();
  EXPECT_TRUE(state.handshake_complete);
  EXPECT_EQ(state.version, 0x0304);
  EXPECT_EQ(state.group, 4588);
  EXPECT_EQ(state.negotiated_protocol, "brantel/1");
  ASSERT_EQ(state.peer_certificates.size(), 1u);
  EXPECT_EQ(state.peer_certificates[0], Pair().agent.bundle.CertificateDER);
  auto mine = state.export_keying_material("EXPORTER-test", {}, 32);
  auto theirs = peer->ConnectionState().export_keying_material("EXPORTER-test", {}, 32);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_TRUE((*conn)->HandshakeContext(base::Background()));
  EXPECT_EQ((*conn)->SessionScope(), "brantel ICE QUIC v3/" + kScope);
  EXPECT_EQ((*conn)->Generation(), kScope);
  EXPECT_EQ((*conn)->RemoteAddr().String(), AddrPortString(server.path->Local()));

  // What the client asked for, as the server saw it.
  auto record = peer->Peer();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->params.initial_max_streams_bidi, 1u);
  EXPECT_EQ(record->params.initial_max_streams_uni, 0u);
  EXPECT_EQ(record->params.initial_max_stream_data_bidi_local, 262144u);
  EXPECT_EQ(record->params.initial_max_stream_data_bidi_remote, 262144u);
  EXPECT_EQ(record->params.initial_max_data, 262144u);
  EXPECT_EQ(record->params.max_idle_timeout, 45 * NGTCP2_SECONDS);
  EXPECT_EQ(record->first_datagram_size, 1200u);

  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close()) << "a second Close succeeds too";
  echo.join();
  (void)peer->Close();
}

// Lost datagrams cost time, never the handshake: the client's hello spans
// two Initial datagrams (its post-quantum key share), and a server that
// sees the second first waits for the retransmission instead of closing.
// Each case costs at most one retransmission round, well inside the
// handshake's limit even on a loaded machine; losing a whole flight takes
// several rounds of back-off and is timing, not correctness.
TEST(QuicTest, HandshakeSurvivesLostDatagrams) {
  struct Case {
    const char* name;
    std::vector<int> client_lost, server_lost;
  };
  const Case cases[] = {
      {"the hello's first datagram", {0}, {}},
      {"the hello's second datagram", {1}, {}},
      {"the whole hello", {0, 1}, {}},
      {"the server's first flight", {}, {0}},
      {"the client's Finished", {2}, {}},
  };
  for (const auto& c : cases) {
    Server server;
    auto client_udp = Listen();
    server.served = std::make_shared<LossyPath>(server.path, c.server_lost);
    server.Start({}, client_udp->Local());
    client_udp->SetRemote(server.path->Local());
    auto client_path = std::make_shared<LossyPath>(client_udp, c.client_lost);
    auto conn = dialQUIC(Timeout(20s), client_path, QuicClientConfig(), kScope, 3);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    auto served = server.accepted.get();
    ASSERT_TRUE(served) << c.name << ": " << served.error().Text();
    // The stream works both ways after the losses.
    ASSERT_TRUE(base::WriteFull(**conn, Bytes(3, 7))) << c.name;
    std::vector<uint8_t> buf(8);
    auto n = (*served)->Read(buf);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    EXPECT_EQ(*n, 3u) << c.name;
    (void)(*conn)->Close();
    (void)(*served)->Close();
  }
}

// A peer that answers and closes at once: its answer arrives whole before
// the end of the stream, even when more of it is queued than the windows
// let through at once and when datagrams are lost on the way.
TEST(QuicTest, CloseDeliversWhatWasWritten) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<int> server_lost;
  };
  const Case cases[] = {
      {"a short answer", 100, {}},
      {"more than the windows hold", 3 << 20, {}},
      {"lost datagrams in the answer", 1 << 20, {40, 41, 200, 500, 800}},
  };
  for (const auto& c : cases) {
    Server server;
    auto client_path = Listen();
    server.served = std::make_shared<LossyPath>(server.path, c.server_lost);
    server.Start({}, client_path->Local());
    client_path->SetRemote(server.path->Local());
    auto conn = dialQUIC(Timeout(10s), client_path, QuicClientConfig(), kScope, 3);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    // The server's stream appears with the client's first bytes.
    ASSERT_TRUE(base::WriteFull(**conn, Bytes(1, 1))) << c.name;
    auto served = server.accepted.get();
    ASSERT_TRUE(served) << c.name << ": " << served.error().Text();
    std::vector<uint8_t> one(1);
    ASSERT_TRUE((*served)->Read(one)) << c.name;

    // The answer, then Close at once: a writer may leave up to its
    // buffer's worth queued behind the windows.
    const Bytes answer = Random(c.size);
    std::jthread closer([&, peer = *served] {
      EXPECT_TRUE(base::WriteFull(*peer, answer)) << c.name;
      (void)peer->Close();
    });

    const Bytes got = ReadAll(**conn);  // to the end of the stream, which comes after the answer
    EXPECT_EQ(got.size(), answer.size()) << c.name;
    EXPECT_TRUE(got == answer) << c.name;
    closer.join();
    (void)(*conn)->Close();
  }
}

// Close does not wait for a peer that has gone: the close goes out when
// its time limit has passed.
TEST(QuicTest, CloseGivesUpOnASilentPeer) {
  Server server;
  auto client_udp = Listen();
  server.Start({}, client_udp->Local());
  client_udp->SetRemote(server.path->Local());
  auto client_path = std::make_shared<FaultPath>(client_udp);
  auto conn = dialQUIC(Timeout(10s), client_path, QuicClientConfig(), kScope, 3);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto served = server.accepted.get();
  ASSERT_TRUE(served) << served.error().Text();
  server.path->Close();  // the peer is gone; nothing will be acknowledged
  ASSERT_TRUE(base::WriteFull(**conn, Random(100000)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*conn)->Close());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kCloseLinger - 100ms);
  EXPECT_LE(took, kCloseLinger + 2s);
  EXPECT_FALSE((*conn)->Write(Bytes(3, 1))) << "writes end with the close";
  (void)(*served)->Close();
}

// Two endpoints whose outgoing datagrams each cross a LinkShim.
struct ShimmedPair {
  std::shared_ptr<LinkShim> client_link, server_link;
  std::shared_ptr<Conn> client, server;

  explicit ShimmedPair(LinkShim::Faults faults) {
    Server s;
    auto client_udp = Listen();
    LinkShim::Faults server_faults = faults;
    server_faults.seed = faults.seed + 1;
    server_link = std::make_shared<LinkShim>(s.path, server_faults);
    s.served = server_link;
    s.Start({}, client_udp->Local());
    client_udp->SetRemote(s.path->Local());
    client_link = std::make_shared<LinkShim>(client_udp, faults);
    auto c = dialQUIC(Timeout(30s), client_link, QuicClientConfig(), kScope, 3);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    client = *c;
    // The server's stream appears with the client's first bytes.
    EXPECT_TRUE(base::WriteFull(*client, Bytes(1, 0)));
    auto served = s.accepted.get();
    EXPECT_TRUE(served) << served.error().Text();
    if (!served) return;
    server = *served;
    std::vector<uint8_t> one(1);
    EXPECT_TRUE(server->Read(one));
  }
  ~ShimmedPair() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

// A large transfer each way at once over a link that loses and reorders
// datagrams: every byte arrives, in order, and no datagram of either side
// (the handshake's included) is larger than the initial packet size.
TEST(QuicTest, LargeTransfersSurviveLossAndReordering) {
  struct Case {
    const char* name;
    LinkShim::Faults faults;
  };
  const Case cases[] = {
      {"1 % loss", {.loss = 0.01, .seed = 7}},
      {"5 % reordered", {.reorder = 0.05, .seed = 11}},
      {"1 % loss and 5 % reordered, 2 ms one way", {.loss = 0.01, .reorder = 0.05, .delay = 2ms, .seed = 13}},
  };
  for (const auto& c : cases) {
    ShimmedPair pair(c.faults);
    ASSERT_TRUE(pair.client && pair.server) << c.name;
    const Bytes up = Random(8 << 20), down = Random(8 << 20);
    std::jthread up_writer([&] {
      EXPECT_TRUE(base::WriteFull(*pair.client, up)) << c.name;
      EXPECT_TRUE(pair.client->CloseWrite()) << c.name;
    });
    std::jthread down_writer([&] {
      EXPECT_TRUE(base::WriteFull(*pair.server, down)) << c.name;
      EXPECT_TRUE(pair.server->CloseWrite()) << c.name;
    });
    std::future<Bytes> got_up = std::async(std::launch::async, [&] { return ReadAll(*pair.server); });
    const Bytes got_down = ReadAll(*pair.client);
    const Bytes got = got_up.get();
    EXPECT_EQ(got.size(), up.size()) << c.name;
    EXPECT_TRUE(got == up) << c.name << ": the upload differs";
    EXPECT_EQ(got_down.size(), down.size()) << c.name;
    EXPECT_TRUE(got_down == down) << c.name << ": the download differs";

    for (const auto* link : {pair.client_link.get(), pair.server_link.get()}) {
      const auto seen = link->Seen();
      EXPECT_LE(seen.largest, 1200u) << c.name;
      if (c.faults.loss > 0) {
        EXPECT_GT(seen.lost, 0u) << c.name << ": the link lost nothing";
      }
      if (c.faults.reorder > 0) {
        EXPECT_GT(seen.reordered, 0u) << c.name << ": the link reordered nothing";
      }
    }
    EXPECT_LE(pair.client->Statistics().largest_datagram, 1200u) << c.name;
    EXPECT_LE(pair.server->Statistics().largest_datagram, 1200u) << c.name;
    if (c.faults.loss > 0) {
      EXPECT_GT(pair.client->Statistics().lost_packets, 0u) << c.name << ": nothing resent";
    }
  }
}

// The receive window grows from 256 KiB while the reader keeps up, to
// 1 MiB and no further: a reader that then stops holds at most 1 MiB that
// it has not read, however much the writer has queued.
TEST(QuicTest, TheReceiveWindowGrowsToOneMiBAndNoFurther) {
  ShimmedPair pair({.delay = 10ms});
  ASSERT_TRUE(pair.client && pair.server);
  EXPECT_EQ(pair.server->Statistics().receive_window, 262144u);
  const Bytes sent = Random(12 << 20);
  std::jthread writer([&] {
    EXPECT_TRUE(base::WriteFull(*pair.client, sent));
    EXPECT_TRUE(pair.client->CloseWrite());
  });
  // Read the first 4 MiB as fast as they come.
  Bytes got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < (4u << 20)) {
    auto n = pair.server->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), (4u << 20) - got.size())));
    ASSERT_TRUE(n) << n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // Stop reading until nothing more arrives.
  uint64_t unread = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(100ms);
    const uint64_t now = pair.server->Statistics().unread;
    quiet = now == unread ? quiet + 1 : 0;
    unread = now;
  }
  const Stats held = pair.server->Statistics();
  EXPECT_EQ(held.largest_receive_window, 1048576u) << "the window grew to its largest";
  EXPECT_LE(held.unread, 1048576u) << "the writer got more than 1 MiB ahead of the reader";
  EXPECT_GT(held.unread, 786432u) << "the writer stopped well short of the window";
  Bytes rest = ReadAll(*pair.server);
  got.insert(got.end(), rest.begin(), rest.end());
  writer.join();
  EXPECT_TRUE(got == sent) << got.size();
  EXPECT_LE(pair.server->Statistics().largest_receive_window, 1048576u);
}

TEST(QuicTest, UnreachablePaths) {
  struct Case {
    const char* name;
    int write_errno;
    bool end_path;
    std::chrono::milliseconds at_least, at_most;
    const char* want;
  };
  const Case cases[] = {
      // After the 3 s handshake limit, not at the context's 20 s.
      {"the server drops everything", 0, false, 2900ms, 10000ms, "ICE UDP path unavailable: QUIC handshake unreachable"},
      // At once, not after the handshake limit.
      {"a local firewall refuses", EPERM, false, 0ms, 2500ms, "operation not permitted"},
      {"the route is gone", ENETUNREACH, false, 0ms, 2500ms, "network is unreachable"},
      {"the path ends", 0, true, 0ms, 2500ms, "QUIC path ended"},
  };
  for (const auto& c : cases) {
    auto silent = Listen();  // bound, never answers
    auto path = std::make_shared<FaultPath>(Listen());
    path->Inner().SetRemote(silent->Local());
    path->write_errno = c.write_errno;
    std::jthread ender;
    if (c.end_path) ender = std::jthread([path] {
      std::this_thread::sleep_for(100ms);
      path->Inner().End();
    });
    const auto start = std::chrono::steady_clock::now();
    auto conn = dialQUIC(Timeout(20s), path, QuicClientConfig(), kScope, 3);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn) << c.name;
    EXPECT_TRUE(base::Is(conn.error(), ErrPathUnavailable())) << c.name << ": " << conn.error().Text();
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << c.name << ": " << conn.error().Text();
    EXPECT_EQ(conn.error().Text().find("failed closed"), std::string::npos) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
  }
}

TEST(QuicTest, ContextEndsDuringTheHandshake) {
  struct Case {
    const char* name;
    bool cancel;
    bool unreachable;
  };
  const Case cases[] = {{"canceled", true, false}, {"deadline", false, true}};
  for (const auto& c : cases) {
    auto silent = Listen();
    auto path = Listen();
    path->SetRemote(silent->Local());
    auto [ctx, cancel] = c.cancel ? base::WithCancel(base::Background()) : base::WithTimeout(base::Background(), 300ms);
    std::jthread canceller;
    if (c.cancel) canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto conn = dialQUIC(ctx, path, QuicClientConfig(), kScope, 3);
    ASSERT_FALSE(conn);
    // The context ends 300 ms in; the dial returns within a second of that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms) << c.name;
    EXPECT_EQ(base::Is(conn.error(), ErrPathUnavailable()), c.unreachable) << c.name << ": " << conn.error().Text();
    if (c.cancel) {
      EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled())) << conn.error().Text();
    }
    cancel();
  }
}

TEST(QuicTest, PacketConnKeepsToTheSelectedPeer) {
  auto path = Listen();
  packetConn pc(path);
  const Bytes d(10, 1);
  auto other = AddrPort{*Addr::Parse("127.0.0.1"), 9};
  ASSERT_FALSE(pc.WriteTo(d, other));
  EXPECT_TRUE(base::Is(pc.WriteTo(d, other).error(), base::ErrClosed())) << "no remote yet";
  path->SetRemote(AddrPort{*Addr::Parse("127.0.0.1"), 10});
  auto refused = pc.WriteTo(d, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "QUIC write outside selected ICE peer");
  EXPECT_TRUE(pc.WriteTo(d, AddrPort{*Addr::Parse("::ffff:127.0.0.1"), 10})) << "the same peer, another spelling";

  // Reading: only the selected peer's datagrams come through.
  auto peer = Listen();
  auto stranger = Listen();
  path->SetRemote(AddrPort{*Addr::Parse("::ffff:127.0.0.1"), peer->Local().port});
  ASSERT_TRUE(stranger->WriteTo(d, path->Local()));
  ASSERT_TRUE(peer->WriteTo(Bytes(5, 2), path->Local()));
  std::vector<uint8_t> buf(100);
  std::optional<size_t> got;
  for (int i = 0; i < 100 && !got; ++i) {
    auto n = pc.Read(buf);
    ASSERT_TRUE(n);
    got = *n;
    if (!got) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5u);
  EXPECT_EQ(pc.Dropped(), 1u);
}

TEST(QuicTest, EndOfThePathClosesAnOpenConnection) {
  Server server;
  auto client_path = Listen();
  server.Start({}, client_path->Local());
  client_path->SetRemote(server.path->Local());
  auto conn = dialQUIC(Timeout(10s), client_path, QuicClientConfig(), kScope, 3);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto served = server.accepted.get();
  ASSERT_TRUE(served);
  std::promise<Status> read_result;
  std::jthread reader([&] {
    std::vector<uint8_t> buf(100);
    auto n = (*conn)->Read(buf);
    read_result.set_value(n ? base::Ok() : Status(base::Fail(n.error())));
  });
  std::this_thread::sleep_for(50ms);
  client_path->End();
  auto fut = read_result.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrClosed())) << st.error().Text();
  EXPECT_FALSE((*conn)->Write(Bytes(3, 1)));
  (void)(*served)->Close();
}

}  // namespace
}  // namespace brantel::transport::icequic
