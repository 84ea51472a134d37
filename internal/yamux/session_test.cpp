/*
 * Tests a yamux Session end to end over a connected socket pair. The other end is either a second
 * Session or a RawPeer, which reads and writes frames by hand, so a test can send frames our side
 * never sends and check the exact frames our side writes. Tests that depend on the session's
 * time-outs give it a FakeSteadyClock and move it with Advance, so pings and open and close
 * time-outs fire at known moments. Other tests use real sleeps or deadlines on netio::Clock. Most
 * work off the main thread runs on std::jthread, whose destructor joins, so every thread ends
 * before its test does.
 */
#include "internal/yamux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/netio/socket.h"

namespace brantel::yamux {
namespace {

using namespace std::chrono_literals;

// Both ends of one connected socket pair: the connections for a client and a server session, or
// for a session and a RawPeer.
std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>> Pair() {
  auto p = netio::SocketPair();
  EXPECT_TRUE(p);
  return {p->first, p->second};
}

// The default config with a 30 s keep-alive interval, so pings rarely fall among the frames a
// short test waits for. Keep-alive tests set their own interval.
Config Fast() {
  Config c = DefaultConfig();
  c.keep_alive_interval = 30s;
  return c;
}

// A peer that speaks frames by hand, for the faults our own side never
// produces and for watching exactly what our side sends.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<netio::Conn> c) : conn_(std::move(c)) {}

  // A decoded header and its payload. The payload is filled only for data frames, because for the
  // other types the tests use the header's length field as a value: the window delta, the ping
  // value echoed back, or the go-away code.
  struct Frame {
    Header h;
    std::vector<uint8_t> payload;
  };

  // Reads the header bytes in full, decodes them, and for a data frame reads exactly length bytes
  // of payload. A read or decode failure, including the connection ending, comes back as the
  // error, and reader loops stop on it.
  Result<Frame> Next() {
    HeaderBytes hb;
    if (auto st = ReadFull(hb); !st) return base::Fail(st.error());
    auto h = Decode(hb);
    if (!h) return base::Fail(h.error());
    Frame f{*h, {}};
    if (h->type == Type::kData) {
      f.payload.resize(h->length);
      if (auto st = ReadFull(f.payload); !st) return base::Fail(st.error());
    }
    return f;
  }

  // The next frame that is not a ping (pings are answered unless muted).
  Result<Frame> NextNonPing(bool answer_pings = true) {
    // Only a ping carrying SYN is a request. It is answered with ACK and the same length value,
    // which keeps our session's keep-alive satisfied. With answer_pings false, every ping is
    // dropped unanswered.
    for (;;) {
      auto f = Next();
      if (!f || f->h.type != Type::kPing) return f;
      if (answer_pings && (f->h.flags & kFlagSYN)) Send({0, Type::kPing, kFlagACK, 0, f->h.length});
    }
  }

  // Header and payload are joined in one buffer and written by one WriteFull. The function must
  // return void because ASSERT_TRUE returns from it when the write fails.
  void Send(const Header& h, std::span<const uint8_t> payload = {}) {
    auto hb = Encode(h);
    std::vector<uint8_t> b(hb.begin(), hb.end());
    b.insert(b.end(), payload.begin(), payload.end());
    ASSERT_TRUE(base::WriteFull(*conn_, b));
  }

  netio::Conn& conn() { return *conn_; }

 private:
  // A Read may return fewer bytes than asked, so this loops until the span is full. An empty span
  // returns Ok at once.
  Status ReadFull(std::span<uint8_t> b) {
    size_t got = 0;
    while (got < b.size()) {
      auto n = conn_->Read(b.subspan(got));
      if (!n) return base::Fail(n.error());
      got += *n;
    }
    return base::Ok();
  }
  std::shared_ptr<netio::Conn> conn_;
};

// The shift adds one every 4096 bytes, so the bytes do not simply repeat every 256. With seed 1,
// v[0] is 1 and v[4096] is 2, where without the shift both would be 1. Each stream and direction
// gets its own seed, so bytes from the wrong stream or in the wrong order fail the comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 12));
  return v;
}

// Reads to the end of the stream in reads of at most `read_size` bytes.
Result<std::vector<uint8_t>> ReadAllIn(netio::Conn& c, size_t read_size) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(read_size);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      // ErrEOF is the peer's FIN: the bytes collected so far are the whole stream. Any other error
      // fails the read.
      if (base::Is(n.error(), base::ErrEOF())) return out;
      return base::Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

Result<std::vector<uint8_t>> ReadAll(netio::Conn& c) { return ReadAllIn(c, 50000); }

// The echo thread serves two streams in turn. It reads each to the client's FIN, sends the bytes
// back and closes the stream.
TEST(YamuxSessionTest, StreamsCarryBytesWithHalfClose) {
  auto [a, b] = Pair();
  auto client = Session::Client(a, Fast());
  auto server = Session::Server(b, Fast());
  ASSERT_TRUE(client && server);
  std::jthread echo([&] {
    for (int i = 0; i < 2; ++i) {
      auto s = (*server)->AcceptStream(base::Background());
      ASSERT_TRUE(s);
      auto all = ReadAll(**s);
      ASSERT_TRUE(all);
      ASSERT_TRUE(base::WriteFull(**s, *all));
      ASSERT_TRUE((*s)->Close());
    }
  });
  for (uint32_t want_id : {1u, 3u}) {
    auto s = (*client)->OpenStream();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->StreamID(), want_id) << "the client opens odd ids";
    std::string msg = "hello " + std::to_string(want_id);
    ASSERT_TRUE(base::WriteFull(**s, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    // After CloseWrite this side's writes fail with ErrClosed, but reading goes on until the
    // echo's FIN.
    ASSERT_TRUE((*s)->CloseWrite());
    auto w = (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), 1));
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), base::ErrClosed()));
    auto back = ReadAll(**s);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(std::string(back->begin(), back->end()), msg);
    ASSERT_TRUE((*s)->Close());
    auto again = (*s)->Close();
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), base::ErrClosed()));
  }
  // The echo is joined first, so the ping and the close run with no stream left open.
  echo.join();
  auto rtt = (*client)->Ping();
  EXPECT_TRUE(rtt) << rtt.error().Text();
  ASSERT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->IsClosed());
  EXPECT_TRUE(base::Is(*(*client)->CloseReason(), ErrSessionShutdown()));
  EXPECT_FALSE((*client)->Close());
  // Closing the client closes its connection, so the server's reader hits the end of the
  // connection and its session ends on its own.
  EXPECT_TRUE((*server)->WaitClosed(base::Background())) << "the peer sees the connection end";
  auto open = (*client)->OpenStream();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "session shutdown");
}

// Several megabytes each way at once, with the default and the larger
// window, with the frames handed to the writer threads and written by the
// callers themselves: nothing stalls and every byte arrives in order.
TEST(YamuxSessionTest, LargeTransferBothWays) {
  // Every pair of window size and direct-write setting runs the same transfer on a fresh socket
  // pair and fresh sessions.
  for (auto [window, direct] : {std::pair{kInitialStreamWindow, false}, std::pair{uint32_t(1 << 20), false},
                                std::pair{kInitialStreamWindow, true}, std::pair{uint32_t(1 << 20), true}}) {
    SCOPED_TRACE(testing::Message() << window << (direct ? " direct" : ""));
    auto [a, b] = Pair();
    Config cfg = Fast();
    cfg.max_stream_window_size = window;
    auto client = Session::Client(a, cfg);
    auto server = Session::Server(b, cfg);
    ASSERT_TRUE(client && server);
    // 6 MiB up and 5 MiB down, far more than either window, so each side must grant window again
    // and again. Each side writes on its own thread while another thread reads. If both only
    // wrote, each would wait for a window the other never grants, because neither would read.
    const auto up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
    std::jthread peer([&] {
      auto s = (*server)->AcceptStream(base::Background());
      ASSERT_TRUE(s);
      (*s)->SetDirectWrites(direct);
      std::jthread writer([&] {
        ASSERT_TRUE(base::WriteFull(**s, down));
        ASSERT_TRUE((*s)->CloseWrite());
      });
      auto got = ReadAll(**s);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == up);
    });
    auto s = (*client)->OpenStream();
    ASSERT_TRUE(s);
    (*s)->SetDirectWrites(direct);
    std::jthread writer([&] {
      ASSERT_TRUE(base::WriteFull(**s, up));
      ASSERT_TRUE((*s)->CloseWrite());
    });
    auto got = ReadAll(**s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == down);
    // Both writers and the peer finish before checking that the session stayed open and before the
    // next round replaces the pair.
    writer.join();
    peer.join();
    EXPECT_FALSE((*client)->IsClosed());
  }
}

// Writes data in write_size chunks, with a shorter last chunk. For example, 70001 bytes in chunks
// of 4093 are 17 full chunks (69581 bytes) and one of 420. Empty data writes nothing.
Status WriteIn(netio::Conn& c, std::span<const uint8_t> data, size_t write_size) {
  for (size_t off = 0; off < data.size(); off += write_size) {
    const size_t n = std::min(write_size, data.size() - off);
    if (auto st = base::WriteFull(c, data.subspan(off, n)); !st) return st;
  }
  return base::Ok();
}

// Many streams at once, each an upload that the peer reads to its end
// (half-close) while it sends its own download back and half-closes:
// every stream's bytes arrive whole and in order, whatever the sizes of
// the writes and reads and however the frames of the streams interleave,
// also when the streams of the second round write their frames themselves
// among those the writer threads write.
TEST(YamuxSessionTest, ConcurrentStreamsArriveWholeAndInOrder) {
  struct Case {
    size_t up, down;                // bytes each way
    size_t write_size, read_size;   // both sides' write and read sizes
  };
  // Sizes include zero bytes, one-byte reads and writes, odd primes, and sizes one byte on either
  // side of 64 KiB and of the 256 KiB initial window.
  const Case cases[] = {
      {0, 0, 1, 1},
      {0, 70001, 4093, 7},
      {1, 1, 1, 1},
      {13, 300000, 5003, 65536},
      {65535, 65537, 65536, 1000},
      {262144, 262145, 262144, 4096},
      {1 << 20, 17, 50001, 33333},
      {(3 << 20) + 7, (2 << 20) + 11, 32768, 65521},
      {500000, 0, 99991, 131072},
  };
  for (uint32_t window : {kInitialStreamWindow, uint32_t(1 << 20)}) {
    SCOPED_TRACE(window);
    auto [a, b] = Pair();
    Config cfg = Fast();
    cfg.max_stream_window_size = window;
    // 18 streams are opened at once per window, and a backlog of 64 lets every open go out without
    // waiting for an acknowledgement.
    cfg.accept_backlog = 64;
    auto client = Session::Client(a, cfg);
    auto server = Session::Server(b, cfg);
    ASSERT_TRUE(client && server);
    constexpr size_t kRounds = 2;  // every case twice, on streams of its own
    const size_t n = std::size(cases) * kRounds;
    std::atomic<size_t> peer_failures = 0;
    std::jthread acceptor([&] {
      std::vector<std::jthread> served;
      for (size_t i = 0; i < n; ++i) {
        auto s = (*server)->AcceptStream(base::Background());
        if (!s) {
          ++peer_failures;
          return;
        }
        // Each accepted stream gets its own thread. The thread holds its own copy of the
        // shared_ptr, so the stream lives past the loop iteration. The served vector joins these
        // threads when the acceptor returns.
        served.emplace_back([&, s = *s] {
          // The client's first four bytes name its case.
          uint8_t id[4];
          if (!base::ReadFull(*s, id)) {
            ++peer_failures;
            return;
          }
          // The four bytes are read big-endian into the index that the client thread sends. Index
          // modulo 9 picks the case, and an index of 9 or more (the second round) turns direct
          // writes on, as the client side does. Stream 10 sends {0, 0, 0, 10}: case 1 with direct
          // writes.
          const size_t index = (size_t{id[0]} << 24 | size_t{id[1]} << 16 | size_t{id[2]} << 8 | id[3]);
          const Case& c = cases[index % std::size(cases)];
          s->SetDirectWrites(index >= std::size(cases));
          // The download is seeded with index + 100 and the upload with index, matching the client
          // side's seeds.
          const auto down = Pattern(c.down, uint8_t(index + 100));
          std::jthread writer([&] {
            if (!WriteIn(*s, down, c.write_size) || !s->CloseWrite()) ++peer_failures;
          });
          auto got = ReadAllIn(*s, c.read_size);
          if (!got || *got != Pattern(c.up, uint8_t(index))) ++peer_failures;
          writer.join();
          (void)s->Close();
        });
      }
    });
    std::vector<std::jthread> streams;
    // Only stream i's thread and its writer write failures[i]. The writer is joined before the
    // thread writes the entry, so no lock is needed, and the main thread reads the entries after
    // every thread is joined.
    std::vector<std::string> failures(n);
    for (size_t i = 0; i < n; ++i) {
      streams.emplace_back([&, i] {
        const Case& c = cases[i % std::size(cases)];
        auto s = (*client)->OpenStream();
        if (!s) {
          failures[i] = "open: " + s.error().Text();
          return;
        }
        (*s)->SetDirectWrites(i >= std::size(cases));
        // The stream's number is sent big-endian, so the peer can find its case however the opens
        // interleave.
        const uint8_t id[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        const auto up = Pattern(c.up, uint8_t(i));
        std::jthread writer([&] {
          if (!base::WriteFull(**s, id) || !WriteIn(**s, up, c.write_size) || !(*s)->CloseWrite())
            failures[i] = "upload failed";
        });
        auto got = ReadAllIn(**s, c.read_size);
        writer.join();
        if (!got) {
          failures[i] = "download: " + got.error().Text();
        } else if (*got != Pattern(c.down, uint8_t(i + 100))) {
          failures[i] = "download of " + std::to_string(got->size()) + " bytes differs from the " +
                        std::to_string(c.down) + " sent";
        }
        (void)(*s)->Close();
      });
    }
    // Destroying the jthreads joins every stream thread before the acceptor is joined.
    streams.clear();  // joins
    acceptor.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
    EXPECT_EQ(peer_failures.load(), 0u);
    EXPECT_FALSE((*client)->IsClosed());
  }
}

// Our side never sends beyond what the peer granted, and grants its own
// window as configured.
TEST(YamuxSessionTest, SenderStaysInsideTheGrantedWindow) {
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.max_stream_window_size = 1 << 20;
  auto client = Session::Client(a, cfg);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  auto syn = peer.NextNonPing();
  ASSERT_TRUE(syn);
  // The window is 1 MiB, so the opening SYN grants the 768 KiB beyond the initial 256 KiB.
  EXPECT_EQ(syn->h, (Header{0, Type::kWindowUpdate, kFlagSYN, 1, 768 * 1024}))
      << "the opening grants the window beyond the initial 256 KiB";
  // The ACK grants nothing more. The peer's own window toward our side therefore stays at the
  // initial size, which is why granted starts at kInitialStreamWindow.
  peer.Send({0, Type::kWindowUpdate, kFlagACK, 1, 0});

  const auto data = Pattern(3 << 20, 7);
  std::jthread writer([&] { ASSERT_TRUE(base::WriteFull(**s, data)); });
  uint64_t granted = kInitialStreamWindow, received = 0, unacked = 0;
  std::vector<uint8_t> got;
  while (received < data.size()) {
    auto f = peer.NextNonPing();
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_EQ(f->h.type, Type::kData);
    ASSERT_EQ(f->h.stream_id, 1u);
    received += f->h.length;
    unacked += f->h.length;
    ASSERT_LE(received, granted) << "data beyond the granted window";
    got.insert(got.end(), f->payload.begin(), f->payload.end());
    // Grant slowly, in small steps, once the sender used most of its window.
    if (granted - received < 32 * 1024) {
      // Exactly the bytes received since the last grant are handed back, and only when less than
      // 32 KiB of window remains. This makes the sender reach the window's edge again and again,
      // and each frame is checked against it.
      peer.Send({0, Type::kWindowUpdate, 0, 1, uint32_t(unacked)});
      granted += unacked;
      unacked = 0;
    }
  }
  EXPECT_TRUE(got == data);
}

// A write hands its bytes to the session's queue and returns, but the
// queue holds only so much: on a connection that the peer stops reading,
// a write that the peer's window allows still ends with the connection
// write time-out, and later writes go on waiting for room, not piling up.
TEST(YamuxSessionTest, WritesWaitForRoomOnAStuckConnection) {
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.connection_write_timeout = 200ms;
  auto client = Session::Client(a, cfg);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(peer.NextNonPing());
  // A window far beyond what the socket buffers hold; then nothing is read.
  peer.Send({0, Type::kWindowUpdate, kFlagACK, 1, 64u << 20});
  const auto data = Pattern(32 << 20, 3);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Both attempts fail with the time-out. The second shows that the bytes the first one left did
    // not end the session, and that a new write again waits for room.
    auto w = (*s)->Write(data);
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), ErrConnectionWriteTimeout())) << w.error().Text();
  }
  // A write time-out while queueing ends only that write: the session stays open.
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(YamuxSessionTest, PeerSendingBeyondTheWindowIsAProtocolError) {
  auto [a, b] = Pair();
  auto client = Session::Client(a, Fast());
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(peer.NextNonPing());
  // This chunk fills the initial window exactly. The single byte after it is one more than the
  // window allows.
  std::vector<uint8_t> chunk(kInitialStreamWindow, 0x55);
  peer.Send({0, Type::kData, kFlagACK, 1, uint32_t(chunk.size())}, chunk);
  std::vector<uint8_t> one{1};
  peer.Send({0, Type::kData, 0, 1, 1}, one);
  auto f = peer.NextNonPing();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, (Header{0, Type::kGoAway, 0, 0, kGoAwayProtocolError}));
  ASSERT_TRUE((*client)->WaitClosed(base::Background()));
  EXPECT_EQ((*client)->CloseReason()->Text(), "recv window exceeded");
  // Bytes that arrived inside the window can still be read; then the end.
  auto all = ReadAll(**s);
  ASSERT_FALSE(all);
  EXPECT_TRUE(base::Is(all.error(), ErrSessionShutdown()));
}

// The session's time-outs run on its clock: these tests move a fake one.
TEST(YamuxSessionTest, UnansweredKeepAliveEndsTheSession) {
  base::FakeSteadyClock clock;
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 300ms;
  auto client = Session::Client(a, cfg, clock);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  // The SYN of the stream just opened.
  ASSERT_TRUE(peer.Next());  // the opening
  // Moving the clock by one keep-alive interval makes the session send its first ping.
  clock.Advance(20ms);
  auto ping = peer.Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->h.type, Type::kPing);
  // Frames are read so that our session's writes do not stall, but no ping is answered. The loop
  // ends once the session closes its connection and Next fails.
  std::jthread reader([&] {
    // Read everything, answer nothing.
    while (peer.Next()) {
    }
  });
  // The session ends only when a full connection write time-out of 300 ms has passed since the
  // ping.
  clock.Advance(299ms);
  EXPECT_FALSE((*client)->IsClosed());
  clock.Advance(1ms);
  ASSERT_TRUE((*client)->WaitClosed(base::Background()));
  EXPECT_TRUE(base::Is(*(*client)->CloseReason(), ErrKeepAliveTimeout()));
  EXPECT_EQ((*client)->CloseReason()->Text(), "keepalive timeout");
  std::vector<uint8_t> buf(10);
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSessionShutdown()));
  auto w = (*s)->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrSessionShutdown()));
}

TEST(YamuxSessionTest, AnsweredKeepAliveKeepsTheSession) {
  base::FakeSteadyClock clock;
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.keep_alive_interval = 10ms;
  // Not a multiple of the interval: a ping's answer deadline never falls on
  // the time of a later ping, so the wait below sees only the latter.
  cfg.connection_write_timeout = 55ms;
  // The server runs on the system clock with a 30 s interval and answers every ping.
  auto client = Session::Client(a, cfg, clock);
  auto server = Session::Server(b, Fast());
  ASSERT_TRUE(client && server);
  // Each answer sets the next ping an interval later: wait for it before
  // moving on, so that many write time-outs pass with every ping answered.
  for (int i = 0; i < 30; ++i) {
    // Each round moves the clock to the next ping and then waits for the next ping timer to be
    // set, which happens only after the answer arrives. Thirty rounds take 300 ms of clock time,
    // more than five write time-outs.
    clock.Advance(10ms);
    ASSERT_TRUE(clock.AwaitTimerAt(clock.Now() + 10ms)) << "ping " << i << " was not answered";
  }
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(YamuxSessionTest, PeerResetsAStream) {
  auto [a, b] = Pair();
  auto client = Session::Client(a, Fast());
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s1 = (*client)->OpenStream();
  auto s2 = (*client)->OpenStream();
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(peer.NextNonPing());
  ASSERT_TRUE(peer.NextNonPing());
  // Only stream 3 is acknowledged. Stream 1 stays open but unacknowledged until its reset.
  peer.Send({0, Type::kWindowUpdate, kFlagACK, 3, 0});
  EXPECT_EQ((*client)->NumStreams(), 2u);
  std::jthread blocked([&] {
    std::vector<uint8_t> buf(10);
    auto r = (*s1)->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "stream reset");
  });
  // The pause gives the reader time to block, so the reset is likely to wake a Read that is
  // waiting.
  std::this_thread::sleep_for(20ms);
  peer.Send({0, Type::kWindowUpdate, kFlagRST, 1, 0});
  blocked.join();
  std::vector<uint8_t> buf(10);
  auto w = (*s1)->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrStreamReset()));
  // The reset removes stream 1 from the count, while stream 3 stays.
  EXPECT_EQ((*client)->NumStreams(), 1u);
  // The other stream and the session go on; data for the reset stream is
  // dropped.
  peer.Send({0, Type::kData, 0, 1, 3}, std::vector<uint8_t>{1, 2, 3});
  peer.Send({0, Type::kData, 0, 3, 2}, std::vector<uint8_t>{9, 8});
  auto r = (*s2)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(YamuxSessionTest, GoAwayRefusesNewStreams) {
  {
    // The peer's go-away: no more streams from here.
    auto [a, b] = Pair();
    auto client = Session::Client(a, Fast());
    ASSERT_TRUE(client);
    RawPeer peer(b);
    peer.Send({0, Type::kGoAway, 0, 0, kGoAwayNormal});
    std::jthread answer([&] {
      // No stream is open and the keep-alive interval is 30 s, so the next frame our side writes
      // is the ping from Ping.
      auto f = peer.Next();
      ASSERT_TRUE(f);
      peer.Send({0, Type::kPing, kFlagACK, 0, f->h.length});
    });
    // The answer comes after the go-away, so the go-away has been read.
    ASSERT_TRUE((*client)->Ping());
    answer.join();
    auto s = (*client)->OpenStream();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrRemoteGoAway()));
    EXPECT_EQ(s.error().Text(), "remote end is not accepting connections");
    EXPECT_FALSE((*client)->IsClosed());
  }
  {
    // Our own go-away: streams the peer opens afterwards are reset.
    auto [a, b] = Pair();
    auto server = Session::Server(a, Fast());
    auto client = Session::Client(b, Fast());
    ASSERT_TRUE(server && client);
    ASSERT_TRUE((*server)->GoAway());
    // The client may open streams before the server's go-away arrives. The server resets each one,
    // and the loop stops at the first open the client refuses.
    for (int i = 0; i < 1000; ++i) {
      auto s = (*client)->OpenStream();
      if (!s) {
        EXPECT_TRUE(base::Is(s.error(), ErrRemoteGoAway()));
        break;
      }
      // A stream opened before the go-away arrived is reset by the server.
      std::vector<uint8_t> buf(1);
      auto r = (*s)->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrStreamReset()));
    }
  }
}

TEST(YamuxSessionTest, UnacknowledgedOpenEndsTheSession) {
  base::FakeSteadyClock clock;
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.stream_open_timeout = 100ms;
  auto client = Session::Client(a, cfg, clock);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  // The raw peer never acknowledges the SYN. The session ends exactly 100 ms after the open, not a
  // millisecond sooner.
  clock.Advance(99ms);
  EXPECT_FALSE((*client)->IsClosed());
  clock.Advance(1ms);
  ASSERT_TRUE((*client)->WaitClosed(base::Background()));
  auto reason = *(*client)->CloseReason();
  // The close reason wraps base::ErrTimeout with text of its own.
  EXPECT_TRUE(base::Is(reason, base::ErrTimeout()));
  EXPECT_EQ(reason.Text(), "aborted stream open: i/o timeout");
}

TEST(YamuxSessionTest, OpensBeyondTheBacklogWaitForAcknowledgement) {
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.accept_backlog = 2;
  auto client = Session::Client(a, cfg);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s1 = (*client)->OpenStream();
  auto s2 = (*client)->OpenStream();
  ASSERT_TRUE(s1 && s2);
  std::atomic<bool> opened{false};
  std::jthread third([&] {
    auto s = (*client)->OpenStream();
    EXPECT_TRUE(s);
    opened = true;
  });
  // Both SYNs are read before the pause. The third open then has no unread frame of its own in the
  // way, so a missing SYN shows that the open is waiting.
  ASSERT_TRUE(peer.NextNonPing());
  ASSERT_TRUE(peer.NextNonPing());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened) << "a third open waits while two are unacknowledged";
  peer.Send({0, Type::kWindowUpdate, kFlagACK, 1, 0});
  auto f = peer.NextNonPing();
  ASSERT_TRUE(f);
  // Acknowledging stream 1 leaves one open unacknowledged, and the third open goes out as stream
  // 5.
  EXPECT_EQ(f->h, (Header{0, Type::kWindowUpdate, kFlagSYN, 5, 0}));
  third.join();
}

TEST(YamuxSessionTest, ServerResetsStreamsBeyondItsBacklog) {
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.accept_backlog = 1;
  auto server = Session::Server(a, cfg);
  ASSERT_TRUE(server);
  RawPeer peer(b);
  peer.Send({0, Type::kWindowUpdate, kFlagSYN, 1, 0});
  peer.Send({0, Type::kWindowUpdate, kFlagSYN, 3, 0});
  auto f = peer.NextNonPing();
  ASSERT_TRUE(f);
  // Stream 1 fills the backlog of one, so stream 3 is reset at once, before anything is accepted.
  EXPECT_EQ(f->h, (Header{0, Type::kWindowUpdate, kFlagRST, 3, 0}));
  auto s = (*server)->AcceptStream(base::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->StreamID(), 1u);
  f = peer.NextNonPing();
  ASSERT_TRUE(f);
  // A stream is acknowledged only when it is accepted. That is why the ACK comes after the reset.
  EXPECT_EQ(f->h, (Header{0, Type::kWindowUpdate, kFlagACK, 1, 0}));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  // Stream 3 was reset and never queued, so no stream is left to accept and the wait ends at the
  // context's deadline.
  auto none = (*server)->AcceptStream(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded()));
}

TEST(YamuxSessionTest, CloseWithoutPeerFINResetsAfterCloseTimeout) {
  base::FakeSteadyClock clock;
  auto [a, b] = Pair();
  Config cfg = Fast();
  cfg.stream_close_timeout = 50ms;
  auto client = Session::Client(a, cfg, clock);
  ASSERT_TRUE(client);
  RawPeer peer(b);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(peer.NextNonPing());
  peer.Send({0, Type::kWindowUpdate, kFlagACK, 1, 0});
  ASSERT_TRUE((*s)->Close());
  auto fin = peer.NextNonPing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h, (Header{0, Type::kWindowUpdate, kFlagFIN, 1, 0}));
  // After Close sends FIN, the stream still counts until the peer's FIN or the close time-out.
  EXPECT_EQ((*client)->NumStreams(), 1u);
  // When the close time-out passes without a FIN from the peer, the stream is reset and dropped,
  // and the session goes on.
  clock.Advance(50ms);
  auto rst = peer.NextNonPing();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h, (Header{0, Type::kWindowUpdate, kFlagRST, 1, 0}));
  EXPECT_EQ((*client)->NumStreams(), 0u);
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(YamuxSessionTest, DeadlinesAndCloseWakeBlockedCalls) {
  auto [a, b] = Pair();
  auto client = Session::Client(a, Fast());
  auto server = Session::Server(b, Fast());
  ASSERT_TRUE(client && server);
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s);
  auto peer = (*server)->AcceptStream(base::Background());
  ASSERT_TRUE(peer);
  std::vector<uint8_t> buf(4);
  ASSERT_TRUE((*s)->SetReadDeadline(netio::Clock::now() + 20ms));
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout()));
  // A zero time point clears the deadline.
  ASSERT_TRUE((*s)->SetReadDeadline({}));
  ASSERT_TRUE(base::WriteFull(**peer, std::vector<uint8_t>{4, 5}));
  r = (*s)->Read(buf);
  ASSERT_TRUE(r) << "the stream stays usable after a deadline";
  EXPECT_EQ(*r, 2u);

  // The peer grants no more window: a write blocks and its deadline ends it.
  std::vector<uint8_t> big(kInitialStreamWindow + 10);
  ASSERT_TRUE((*s)->SetWriteDeadline(netio::Clock::now() + 200ms));
  auto w = (*s)->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrTimeout()));

  // Closing from another thread wakes the Read blocked on the main thread, which then fails with
  // ErrClosed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE((*s)->Close());
  });
  r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed()));
}

TEST(YamuxSessionTest, ProtocolFaultsEndTheSession) {
  struct Case {
    const char* name;
    HeaderBytes bytes;
    std::string reason;
    bool go_away;
  };
  // go_away marks cases where our session answers the peer's frame with a protocol-error go-away.
  // In the other cases the frame is itself a go-away, with the code the reason names, or a SYN on
  // stream 1. Stream 1 is an odd id, the kind only a client opens, and our side is a client too.
  const Case cases[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid protocol version", true},
      {"type 9", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid msg type", true},
      {"both clients", Encode({0, Type::kWindowUpdate, kFlagSYN, 1, 0}), "both yamux endpoints are clients", false},
      {"remote protocol error", Encode({0, Type::kGoAway, 0, 0, 1}), "yamux protocol error", false},
      {"remote internal error", Encode({0, Type::kGoAway, 0, 0, 2}), "remote yamux internal error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    auto client = Session::Client(a, Fast());
    ASSERT_TRUE(client);
    RawPeer peer(b);
    ASSERT_TRUE(base::WriteFull(peer.conn(), c.bytes));
    ASSERT_TRUE((*client)->WaitClosed(base::Background()));
    EXPECT_EQ((*client)->CloseReason()->Text(), c.reason);
    // The next frame is checked only for go_away cases. In the others our side may write nothing
    // before the connection closes.
    auto f = peer.NextNonPing();
    if (c.go_away) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->h, (Header{0, Type::kGoAway, 0, 0, kGoAwayProtocolError}));
    }
  }
}

TEST(YamuxSessionTest, ConfigChecks) {
  EXPECT_TRUE(VerifyConfig(DefaultConfig()));
  Config c = DefaultConfig();
  c.accept_backlog = 0;
  EXPECT_EQ(VerifyConfig(c).error().Text(), "backlog must be positive");
  c = DefaultConfig();
  c.max_stream_window_size = kInitialStreamWindow - 1;
  // A window one byte below the initial window is rejected, and the message quotes the initial
  // size.
  EXPECT_EQ(VerifyConfig(c).error().Text(), "MaxStreamWindowSize must be larger than 262144");
  c = DefaultConfig();
  c.keep_alive_interval = {};
  EXPECT_EQ(VerifyConfig(c).error().Text(), "keep-alive interval must be positive");
  auto [a, b] = Pair();
  // With keep-alive on, the zero interval makes Client fail: the config is checked before the
  // session starts.
  c.enable_keep_alive = true;
  EXPECT_FALSE(Session::Client(a, c));
}

}  // namespace
}  // namespace brantel::yamux
