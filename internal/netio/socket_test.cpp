/*
 * Tests for the netio socket layer: address splitting and joining, data exchange and error texts
 * on loopback TCP pairs, deadlines and Close waking blocked calls, dial cancellation, listener
 * wakeups, and Unix socket files. MakeTcpPair builds a listener, a dialed client and its accepted
 * server, and TempSocketPath hands out Unix socket paths in a per-process directory. Tests that
 * wake a blocked call start it on another thread and then sleep briefly. They rely on the call
 * being parked in its wait by the time the deadline, cancel or Close arrives.
 */
#include "internal/netio/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace brantel::netio {
namespace {

using namespace std::chrono_literals;
using base::Is;

// Views the string's own bytes without copying, so the span is valid only while `s`'s storage
// lives; the callers pass literals.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Makes one Read, not a loop, so it returns whatever a single call delivered, up to `max` bytes.
// Comparing the result with a whole message assumes that one read brings it all. On error it
// records a failed expectation and returns "".
std::string ReadSome(Conn& c, size_t max = 4096) {
  std::vector<uint8_t> buf(max);
  auto n = c.Read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  return n ? std::string(buf.begin(), buf.begin() + *n) : "";
}

// Keeps the listener alongside the pair so it stays open, and its Addr stays available, for as
// long as the test uses the connections.
struct TcpPair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<SocketConn> client, server;
};

// Port 0 lets the system pick a free port. Dialing before Accept works on one thread because the
// kernel completes the handshake into the listen queue, and Accept then takes it from there.
TcpPair MakeTcpPair() {
  TcpPair p;
  auto l = Listener::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  p.listener = std::move(*l);
  auto c = DialTCP(base::Background(), p.listener->Addr().address);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  p.client = *c;
  p.server = *s;
  return p;
}

// The directory is named by process id, so concurrent test processes don't share paths. A leftover
// file of the same name is removed first because ListenUnix refuses a path that exists.
std::string TempSocketPath(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("netio-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path.string();
}

// Failures carry the prefix "address <input>: ", and ":80" shows that an empty host is accepted.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host;
    uint16_t port;
    std::string err;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1", 443, ""},
      {"[::1]:8080", "::1", 8080, ""},
      {"example.com:0", "example.com", 0, ""},
      {":80", "", 80, ""},
      {"example.com", "", 0, "address example.com: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"h:65536", "", 0, "address h:65536: invalid port"},
      {"h:8x", "", 0, "address h:8x: invalid port"},
      {"h:", "", 0, "address h:: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      // The round trip must give back the exact input, so every success row is written in
      // canonical form: "[::1]:8080" splits to "::1" and 8080 and joins back with its brackets.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// The client's remote must equal the listener's address, and its local must equal the server's
// remote, which ties the two ends' reported addresses to the same sockets.
TEST(SocketConn, TcpExchangeAndAddresses) {
  auto p = MakeTcpPair();
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client->LocalAddr().network, "tcp");
  ASSERT_TRUE(p.client->Write(Bytes("hello")).has_value());
  EXPECT_EQ(ReadSome(*p.server), "hello");
  ASSERT_TRUE(p.server->Write(Bytes("back")).has_value());
  EXPECT_EQ(ReadSome(*p.client), "back");
  // An empty read returns at once.
  std::span<uint8_t> none;
  // A zero-length buffer gives 0 even though no data is waiting, rather than blocking.
  auto n = p.client->Read(none);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(SocketConn, ReadDeadlineWakesBlockedReadAndConnectionStaysUsable) {
  auto p = MakeTcpPair();
  std::atomic<bool> started = false;
  Result<size_t> got = 0;
  // The flag plus the 50ms sleep make it likely that the read is already blocked when the deadline
  // is pulled in.
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    started = true;
    got = p.client->Read(buf);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  // Pulled in from another thread: the blocked read must notice.
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now()).has_value());
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), base::ErrTimeout()));
  EXPECT_EQ(got.error().Text(), "i/o timeout");

  // A passed deadline fails every read at once; clearing it restores reads.
  std::vector<uint8_t> buf(16);
  // The expired deadline sticks: this read fails without waiting for data.
  EXPECT_TRUE(Is(p.client->Read(buf).error(), base::ErrTimeout()));
  // The zero TimePoint means no deadline.
  ASSERT_TRUE(p.client->SetReadDeadline(TimePoint{}).has_value());
  ASSERT_TRUE(p.server->Write(Bytes("late")).has_value());
  EXPECT_EQ(ReadSome(*p.client), "late");

  // A future deadline expires on its own.
  ASSERT_TRUE(p.client->SetDeadline(Clock::now() + 100ms).has_value());
  // Nothing is written, so this read waits about 100ms and then times out.
  EXPECT_TRUE(Is(p.client->Read(buf).error(), base::ErrTimeout()));
}

TEST(SocketConn, WriteDeadlineWakesBlockedWrite) {
  auto p = MakeTcpPair();
  // 64 << 20 is 67,108,864 bytes. The server never reads, so the write fills both socket buffers
  // and then blocks until the deadline wakes it.
  std::vector<uint8_t> big(64 << 20, 0x5a);  // far more than the socket buffers hold
  Result<size_t> wrote = 0;
  std::thread writer([&] { wrote = p.client->Write(big); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.client->SetWriteDeadline(Clock::now()).has_value());
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(Is(wrote.error(), base::ErrTimeout()));
}

TEST(SocketConn, CloseFromAnotherThreadWakesReadAndWrite) {
  auto p = MakeTcpPair();
  Result<size_t> got = 0, wrote = 0;
  std::vector<uint8_t> big(64 << 20, 1);
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    got = p.client->Read(buf);
  });
  std::thread writer([&] { wrote = p.client->Write(big); });
  std::this_thread::sleep_for(100ms);
  // Close must wake both directions at once, even though a different thread is blocked in each.
  ASSERT_TRUE(p.client->Close().has_value());
  reader.join();
  writer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), base::ErrClosed()));
  EXPECT_EQ(got.error().Text(), "use of closed network connection");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(Is(wrote.error(), base::ErrClosed()));

  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(Is(p.client->Read(buf).error(), base::ErrClosed()));
  EXPECT_TRUE(Is(p.client->Write(Bytes("x")).error(), base::ErrClosed()));
  EXPECT_TRUE(Is(p.client->Close().error(), base::ErrClosed()));
  EXPECT_TRUE(Is(p.client->SetDeadline(Clock::now()).error(), base::ErrClosed()));
  // The peer sees the end of the stream (after what the writer got out)
  // once the descriptors are gone.
  std::vector<uint8_t> drain(1 << 20);
  Result<size_t> r = 0;
  // Reads until the first error. The client had no unread input, so its close ends the stream with
  // EOF rather than a reset.
  while ((r = p.server->Read(drain))) {
  }
  EXPECT_TRUE(Is(r.error(), base::ErrEOF())) << r.error().Text();
}

TEST(SocketConn, HalfClose) {
  auto p = MakeTcpPair();
  ASSERT_TRUE(p.client->Write(Bytes("request")).has_value());
  // Shuts down only the sending side; the server then reads to EOF while its own writes still
  // reach the client.
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  std::string all;
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto n = p.server->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), base::ErrEOF())) << n.error().Text();
      EXPECT_EQ(n.error().Text(), "EOF");
      break;
    }
    all.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(all, "request");
  // The other direction still works.
  ASSERT_TRUE(p.server->Write(Bytes("response")).has_value());
  EXPECT_EQ(ReadSome(*p.client), "response");
  // Writing after the half-close is the operating system's broken pipe.
  auto w = p.client->Write(Bytes("more"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(base::ErrnoOf(w.error()), EPIPE);
  EXPECT_EQ(w.error().Text(), "write: broken pipe");
}

TEST(SocketConn, ReadsAfterAShortReadStillSeeDataDeadlinesAndClose) {
  // A read that emptied the socket makes the next one wait for readiness
  // first: what it waits for must still wake it.
  auto p = MakeTcpPair();
  ASSERT_TRUE(p.server->Write(Bytes("ab")).has_value());
  // Two bytes into a 16-byte buffer is a short read, so the next read on this connection takes the
  // wait-first path.
  EXPECT_EQ(ReadSome(*p.client, 16), "ab");
  std::vector<uint8_t> buf(16);
  auto timed_out = std::async(std::launch::async, [&] { return p.client->Read(buf); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now()).has_value());
  auto r = timed_out.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), base::ErrTimeout()));
  // Clears the deadline so the next read waits only for data.
  ASSERT_TRUE(p.client->SetReadDeadline(TimePoint{}).has_value());

  auto later = std::async(std::launch::async, [&] { return ReadSome(*p.client, 16); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.server->Write(Bytes("cd")).has_value());
  EXPECT_EQ(later.get(), "cd");

  // Checks the third wake source, Close, on the same wait-first path.
  auto closed = std::async(std::launch::async, [&] { return p.client->Read(buf); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.client->Close().has_value());
  r = closed.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), base::ErrClosed())) << r.error().Text();
}

TEST(SocketConn, DataArrivesWholeAndInOrderWhateverTheReadSizes) {
  struct Case {
    size_t size, write_chunk, read_size;
  };
  // Each row is total size, write chunk and read size. Size 0 sends only the half-close, so the
  // first read is EOF. 65537 bytes in 4096-byte chunks is 17 writes (16 full and 1 byte), read 7
  // bytes at a time. The 1 << 20 read buffers exceed what is sent.
  const Case cases[] = {{0, 1, 1},         {1, 1, 1},          {7, 3, 2},           {65536, 65536, 65536},
                        {65537, 4096, 7},  {300001, 1000, 65536}, {300001, 65536, 1 << 20}, {1 << 20, 1 << 20, 4097}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " write " << c.write_chunk << " read " << c.read_size);
    auto p = MakeTcpPair();
    std::vector<uint8_t> data(c.size);
    // i*13 alone repeats every 256 bytes. The i>>10 term adds 1 per KiB, so byte 0 is 0 but byte
    // 1024 is (13312 + 1) & 0xff = 1, and a block delivered at a KiB-aligned wrong offset shows
    // up.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    // The writer runs on its own thread because, once the data exceeds the socket buffers, writes
    // only finish while the reader drains.
    auto writer = std::async(std::launch::async, [&] {
      for (size_t off = 0; off < c.size; off += c.write_chunk)
        if (!p.client->Write(std::span(data).subspan(off, std::min(c.write_chunk, c.size - off)))) return false;
      // The half-close is what lets the read loop end with EOF instead of blocking.
      return p.client->CloseWrite().has_value();
    });
    std::vector<uint8_t> got, buf(c.read_size);
    Result<size_t> n = 0;
    while ((n = p.server->Read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    EXPECT_TRUE(Is(n.error(), base::ErrEOF())) << n.error().Text();
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(got == data) << got.size();
  }
}

TEST(SocketConn, ResetByPeerKeepsErrno) {
  auto p = MakeTcpPair();
  // l_onoff = 1 with l_linger = 0 makes close send a reset instead of a FIN. It is set through
  // NativeHandle before Close, while the descriptor is still open.
  linger lg{1, 0};  // close with RST
  ASSERT_EQ(setsockopt(p.server->NativeHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ASSERT_TRUE(p.server->Close().has_value());
  std::vector<uint8_t> buf(16);
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r.has_value());
  // The peer's reset reaches the client as ECONNRESET, with "read: " put before the system's
  // message.
  EXPECT_EQ(base::ErrnoOf(r.error()), ECONNRESET);
  EXPECT_EQ(r.error().Text(), "read: connection reset by peer");
}

TEST(SocketConn, FullDuplexLargeTransfer) {
  auto p = MakeTcpPair();
  // 8 MiB each way, sent in 100000-byte chunks: 83 full chunks plus one of 88,608 bytes.
  const size_t size = 8 << 20;
  auto pattern = [](size_t i, uint8_t salt) { return static_cast<uint8_t>((i * 31 + salt) & 0xff); };
  // Each pump writes on a new thread and reads on its caller's thread. Two pumps run in opposite
  // directions on one connection, so a read and a write on the same SocketConn overlap, and they
  // are held by separate mutexes.
  auto pump = [&](SocketConn& out, SocketConn& in, uint8_t salt, bool& ok) {
    std::thread w([&] {
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = pattern(i, salt);
      for (size_t off = 0; off < size; off += 100000) {
        auto n = out.Write(std::span(data).subspan(off, std::min<size_t>(100000, size - off)));
        if (!n) return;
      }
    });
    std::vector<uint8_t> got(size);
    size_t have = 0;
    while (have < size) {
      auto n = in.Read(std::span(got).subspan(have));
      // A read error leaves `have` short of `size`, which makes `ok` false below.
      if (!n) break;
      have += *n;
    }
    w.join();
    ok = have == size;
    for (size_t i = 0; ok && i < size; ++i) ok = got[i] == pattern(i, salt);
  };
  bool ab = false, ba = false;
  std::thread t1([&] { pump(*p.client, *p.server, 1, ab); });
  // Salt 2 against salt 1 makes bytes that crossed to the wrong direction fail the pattern check.
  std::thread t2([&] { pump(*p.server, *p.client, 2, ba); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ab);
  EXPECT_TRUE(ba);
}

TEST(Dial, RefusedKeepsErrnoAndAddress) {
  std::string addr;
  {
    // The listener is destroyed at the end of this block, so a dial to its port then finds nothing
    // listening there.
    auto l = Listener::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr().address;
  }
  auto c = DialTCP(base::Background(), addr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(base::ErrnoOf(c.error()), ECONNREFUSED);
}

TEST(Dial, BadAddress) {
  // A parse failure has no address to show, so the prefix is just "dial tcp: ", unlike connect
  // failures, which name the address.
  auto c = DialTCP(base::Background(), "127.0.0.1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(Dial, ResolvesLocalhost) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto port = SplitHostPort((*l)->Addr().address)->second;
  // "localhost" may resolve to more than one address; the connection succeeds as long as one of
  // those tried reaches the IPv4 listener.
  auto c = DialTCP(base::Background(), JoinHostPort("localhost", port));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
}

// A listener whose accept queue is full drops further SYNs, so a connect
// to it hangs until the context ends.
struct Blackhole {
  int fd = -1;
  std::vector<int> fillers;
  std::string addr;
  Blackhole() {
    // The zeroed sockaddr asks for port 0, so bind picks a free loopback port, and getsockname
    // then reads it back for `addr`.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A backlog of 0 gives the smallest accept queue the kernel allows. Nothing ever accepts, so
    // the four fillers below keep it full.
    EXPECT_EQ(listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~Blackhole() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

// Three ways the context can end: its timeout passes mid-connect, it is canceled from another
// thread, or it is already canceled before dialing.
TEST(Dial, ContextEndDuringConnectReportsContextError) {
  Blackhole hole;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    auto c = DialTCP(ctx, hole.addr);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(Is(c.error(), base::ErrDeadlineExceeded())) << c.error().Text();
    EXPECT_EQ(c.error().Text(), "dial tcp " + hole.addr + ": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceler([&] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto c = DialTCP(ctx, hole.addr);
    canceler.join();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(Is(c.error(), base::ErrCanceled())) << c.error().Text();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    // The context is already canceled, so the result is the context's error and not a refusal from
    // port 1.
    auto c = DialTCP(ctx, "127.0.0.1:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "dial tcp 127.0.0.1:1: context canceled");
  }
}

TEST(Listener, AcceptWokenByCloseAndByContext) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread canceler([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    // Accept with a context is woken by cancel with ErrCanceled, and the listener stays usable for
    // the Accept below.
    auto a = (*l)->Accept(ctx);
    canceler.join();
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(Is(a.error(), base::ErrCanceled()));
  }
  // A placeholder; the acceptor thread overwrites it.
  Result<std::shared_ptr<SocketConn>> a = nullptr;
  std::thread acceptor([&] { a = (*l)->Accept(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*l)->Close().has_value());
  acceptor.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(Is(a.error(), base::ErrClosed()));
  // A second Close is an error, not a no-op.
  EXPECT_TRUE(Is((*l)->Close().error(), base::ErrClosed()));
}

TEST(Listener, UnixSocketLifecycle) {
  const std::string path = TempSocketPath("a.sock");
  auto l = Listener::ListenUnix(path);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Addr(), (Addr{"unix", path}));
  // The socket file from the first listener still exists, so this bind fails with EADDRINUSE.
  auto again = Listener::ListenUnix(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "listen unix " + path + ": bind: address already in use");

  auto c = DialUnix(base::Background(), path);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*c)->RemoteAddr().address, path);
  ASSERT_TRUE((*c)->Write(Bytes("ping")).has_value());
  EXPECT_EQ(ReadSome(**s), "ping");
  // The server half-closes, so the client's next read sees EOF.
  ASSERT_TRUE((*s)->CloseWrite().has_value());
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(Is((*c)->Read(buf).error(), base::ErrEOF()));

  ASSERT_TRUE((*l)->Close().has_value());
  // Close removed the file it bound, so the dial below fails with ENOENT.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gone = DialUnix(base::Background(), path);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "dial unix " + path + ": connect: no such file or directory");
}

TEST(Listener, UnixSocketModeAndRemovalOfItsOwnFileOnly) {
  const std::string path = TempSocketPath("m.sock");
  // The umask is process-wide, so it is cleared only around the ListenUnix call and put back right
  // after.
  const mode_t old = ::umask(0);
  auto l = Listener::ListenUnix(path, 0600);
  ::umask(old);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, so the check demands
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another file took the name: closing leaves it alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  { std::FILE* f = std::fopen(path.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ASSERT_TRUE((*l)->Close().has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  std::filesystem::remove(path);
}

// A socket file that exists always accepts: a prober never sees a file
// that refuses while its listener is still starting (it would take a
// starting broker for a stale one).
TEST(Listener, UnixSocketAppearsOnlyOnceItAccepts) {
  // A prober dials the path over and over while 300 listeners open and close it. A refusal means
  // it found a file whose listener could not yet accept.
  const std::string path = TempSocketPath("p.sock");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, connected{0};
  // Odd while a listener is closing. A refusal counts only when no Close
  // ran at any moment of that attempt: a closing listener refuses, and the
  // file's identity cannot tell it from the next listener's, since a file
  // system hands the freed inode number straight to the next socket file.
  std::atomic<unsigned> closing{0};
  std::thread prober([&] {
    while (!stop) {
      const unsigned before = closing.load();
      // No dial starts while a Close is under way.
      if (before % 2 != 0) continue;
      auto c = DialUnix(base::Background(), path);
      if (c) {
        ++connected;
        continue;
      }
      // ENOENT, meaning no file at the moment of the dial, is allowed. Only ECONNREFUSED with the
      // counter unchanged over the whole attempt counts against the listener.
      if (base::ErrnoOf(c.error()) == ECONNREFUSED && closing.load() == before) ++refused;
    }
  });
  auto closeCounted = [&](Listener& l) {
    ++closing;
    EXPECT_TRUE(l.Close().has_value());
    ++closing;
  };
  for (int i = 0; i < 300; ++i) {
    auto l = Listener::ListenUnix(path, 0600);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    std::this_thread::sleep_for(1ms);
    closeCounted(**l);
  }
  // However the threads were scheduled, the prober gets through once.
  auto last = Listener::ListenUnix(path, 0600);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  // Waits until the prober has connected to this last listener. The run then ends only after the
  // prober has dialed a live listener at least once.
  for (const int before = connected.load(); connected.load() == before;) std::this_thread::yield();
  closeCounted(**last);
  stop = true;
  prober.join();
  EXPECT_EQ(refused.load(), 0);
  // No staging name is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));
}

TEST(SocketConn, DescriptorsAreCloseOnExec) {
  auto p = MakeTcpPair();
  // Both dialed and accepted descriptors must carry FD_CLOEXEC; only the client is checked for
  // O_NONBLOCK.
  EXPECT_TRUE(fcntl(p.client->NativeHandle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.server->NativeHandle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.client->NativeHandle(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
}  // namespace brantel::netio
