// The WebSocket client connection against a raw peer on a socket pair,
// whose frames the tests write and read byte by byte.
#include "internal/transport/wss/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/netio/socket.h"
#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {
namespace {

// Views the string's characters as bytes without copying, so the view lasts only as long as the
// string it points into.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Holds a client connection on one end of a socket pair and the raw other end. The decoder reads
// what the client writes and is told to expect masked frames, as a client's frames are.
struct Pair {
  std::shared_ptr<WebSocketConn> ws;
  std::shared_ptr<netio::Conn> peer;  // the raw server side
  FrameDecoder from_client{/*expect_masked=*/true};

  // `buffered` is passed to the connection as bytes already read past the upgrade, so they come
  // out before anything read from the socket.
  static Pair Make(std::string buffered = {}) {
    auto p = netio::SocketPair();
    EXPECT_TRUE(p) << p.error().Text();
    Pair out;
    out.ws = std::make_shared<WebSocketConn>(p->first, std::move(buffered));
    out.peer = p->second;
    return out;
  }
  // ASSERT_TRUE in a void helper leaves only this helper on failure, not the calling test.
  void Send(std::string_view bytes) { ASSERT_TRUE(peer->Write(Bytes(bytes))); }
  // The next frame event the client sent.
  FrameEvent Receive() {
    // The decoder is drained first, and more is read from the socket only when it holds no
    // complete event. Several frames arriving in one read are therefore handed out one per call. A
    // decoding or read failure is recorded, and a default FrameEvent is returned so the caller's
    // checks fail instead of waiting.
    for (;;) {
      auto ev = from_client.Next();
      EXPECT_TRUE(ev) << ev.error().Text();
      if (!ev) return {};
      // An empty inner value means the decoder needs more bytes.
      if (*ev) return **ev;
      uint8_t buf[4096];
      auto n = peer->Read(buf);
      EXPECT_TRUE(n) << n.error().Text();
      if (!n) return {};
      from_client.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n));
    }
  }
};

// Builds a frame as a server sends it, with no mask key. Passing fin false leaves the message open
// for continuation frames.
std::string Server(Opcode op, std::string_view payload, bool fin = true) {
  return EncodeFrame(op, fin, payload, std::nullopt);
}

// Makes one Read of at most 256 bytes. Tests use it where a single read should yield exactly one
// small message.
base::Result<std::string> ReadSome(netio::Conn& c) {
  uint8_t buf[256];
  auto n = c.Read(buf);
  if (!n) return base::Fail(n.error());
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

// "early" is handed to Make and "late" goes on the socket. "early" must still come out first,
// though "late" is already waiting.
TEST(WebSocketTest, BytesBufferedPastTheUpgradeComeFirst) {
  Pair p = Pair::Make(Server(Opcode::kBinary, "early"));
  p.Send(Server(Opcode::kBinary, "late"));
  EXPECT_EQ(ReadSome(*p.ws).value_or("?"), "early");
  EXPECT_EQ(ReadSome(*p.ws).value_or("?"), "late");
}

// A 10-byte payload is read into 4 bytes. The remaining 6 bytes must be kept for the next Read
// rather than dropped with the frame.
TEST(WebSocketTest, ShortReadsKeepTheRestOfAMessage) {
  Pair p = Pair::Make();
  p.Send(Server(Opcode::kBinary, "0123456789"));
  uint8_t four[4];
  ASSERT_EQ(p.ws->Read(four).value_or(0), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "0123");
  EXPECT_EQ(ReadSome(*p.ws).value_or("?"), "456789");
}

// A 300-byte payload needs the 16-bit extended length, so the unmasked header is 4 bytes and the
// first 3 stop inside the length. The read times out, the deadline is cleared, and the rest is
// sent. All 300 bytes must then arrive, which shows the partial header was kept.
TEST(WebSocketTest, ATimeOutInsideAFrameLosesNothing) {
  Pair p = Pair::Make();
  const std::string frame = Server(Opcode::kBinary, std::string(300, 'z'));
  p.Send(frame.substr(0, 3));  // inside the extended length
  ASSERT_TRUE(p.ws->SetReadDeadline(netio::Clock::now() + std::chrono::milliseconds(50)));
  // An empty buffer returns at once, even with a partial frame pending and a deadline set.
  auto r = p.ws->Read(std::span<uint8_t>());
  EXPECT_TRUE(r);  // an empty read returns at once
  uint8_t buf[400];
  auto timed_out = p.ws->Read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrTimeout())) << timed_out.error().Text();
  // The zero time point is what these tests pass to clear a deadline.
  ASSERT_TRUE(p.ws->SetReadDeadline(netio::TimePoint{}));
  p.Send(frame.substr(3));
  std::string got;
  // Reads in a loop because each Read may return only part of the payload.
  while (got.size() < 300) {
    auto n = p.ws->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, std::string(300, 'z'));
}

// Data frames are read straight into the caller's buffer, headers and
// control frames a few bytes at a time: wherever the peer's writes cut the
// frames and whatever the reads ask for, the payload of every message comes
// whole and in order, and every ping between them is answered.
TEST(WebSocketTest, FramesCutAnywhereArriveWholeAndInOrder) {
  std::string wire, want;
  int pings = 0;
  // The fixed seed gives the same payloads on every run, so a failing case repeats.
  uint32_t seed = 7;
  auto payload = [&](size_t n) {
    std::string out(n, '\0');
    // Each byte is taken from a linear congruential step; only the determinism matters here.
    for (auto& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return out;
  };
  auto ping_text = [](int i) {
    std::string text = "p";
    text += std::to_string(i);
    return text;
  };
  // `pings` counts up as pings are added, so ping i carries "p" followed by i. That lets the
  // pongs' order be checked later.
  auto ping = [&] { wire += Server(Opcode::kPing, ping_text(pings++)); };
  // The sizes cover each length encoding. 125 is the largest 7-bit length, 126 and 65535 use the
  // 16-bit form, and 65536 and up use the 64-bit form. 0 makes an empty message that adds no
  // bytes. Each message is followed by a ping, 8 in this loop.
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70001}) {
    const std::string data = payload(n);
    wire += Server(Opcode::kBinary, data);
    want += data;
    ping();
  }
  // One message in three fragments, a ping between two of them.
  const std::string a = payload(3000), b = payload(1), c = payload(40000);
  wire += Server(Opcode::kBinary, a, /*fin=*/false);
  wire += Server(Opcode::kContinuation, b, /*fin=*/false);
  ping();
  wire += Server(Opcode::kContinuation, c);
  want += a + b + c;

  struct Case {
    size_t send_chunk, read_size;
  };
  // Small send chunks cut headers across writes. Large reads span several frames. The last case
  // sends the whole wire in one write and reads it back one byte at a time.
  for (const Case& tc : {Case{13, 7}, Case{5, 65536}, Case{4099, 5}, Case{16384, 100000}, Case{wire.size(), 1}}) {
    SCOPED_TRACE("send chunk " + std::to_string(tc.send_chunk) + ", read " + std::to_string(tc.read_size));
    Pair p = Pair::Make();
    // The wire is well over 100 KB, so the writes run on their own thread; otherwise they could
    // fill the socket before anything is read. An ASSERT inside the lambda ends only the thread.
    std::thread sender([&] {
      for (size_t at = 0; at < wire.size(); at += tc.send_chunk)
        ASSERT_TRUE(p.peer->Write(Bytes(std::string_view(wire).substr(at, tc.send_chunk))));
    });
    std::string got;
    std::vector<uint8_t> buf(tc.read_size);
    // The loop stops once all payload bytes have arrived, not at a message boundary. Pings add no
    // bytes.
    while (got.size() < want.size()) {
      auto n = p.ws->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    sender.join();
    EXPECT_TRUE(got == want) << "payload differs (" << got.size() << " of " << want.size() << " bytes)";
    // Expects 9 pongs, 8 from the size loop and 1 between fragments. They must come in ping order,
    // "p0" to "p8".
    for (int i = 0; i < pings; ++i) {
      FrameEvent ev = p.Receive();
      EXPECT_EQ(ev.kind, FrameEvent::Kind::kPong);
      EXPECT_EQ(ev.payload, ping_text(i));
    }
  }
}

// A client Write must arrive as one final binary message; the decoder's masked setting also checks
// that it is masked.
TEST(WebSocketTest, WritesMaskedBinaryMessagesAndAnswersPings) {
  Pair p = Pair::Make();
  ASSERT_TRUE(p.ws->Write(Bytes("hello")));
  FrameEvent ev = p.Receive();
  EXPECT_EQ(ev.kind, FrameEvent::Kind::kData);
  EXPECT_EQ(ev.message_opcode, Opcode::kBinary);
  EXPECT_TRUE(ev.message_end);
  EXPECT_EQ(ev.payload, "hello");

  // A ping is answered while the reader waits for data; pongs and empty
  // messages are passed over.
  p.Send(Server(Opcode::kPing, "ping-1"));
  p.Send(Server(Opcode::kPong, "unsolicited"));
  // An empty binary message yields no bytes, so the read must pass over it and return "data", not
  // 0 bytes.
  p.Send(Server(Opcode::kBinary, ""));
  p.Send(Server(Opcode::kBinary, "data"));
  EXPECT_EQ(ReadSome(*p.ws).value_or("?"), "data");
  // The pong is taken only after the read returned. This shows the ping was answered while the
  // client waited for data.
  ev = p.Receive();
  EXPECT_EQ(ev.kind, FrameEvent::Kind::kPong);
  EXPECT_EQ(ev.payload, "ping-1");
}

TEST(WebSocketTest, LargeWritesAreSplitIntoMessages) {
  Pair p = Pair::Make();
  // The size sits 10 bytes past two times 64 KiB, and the test expects exactly three messages.
  const std::string big(64 * 1024 * 2 + 10, 'q');
  // Write runs on a thread because it can block until the peer reads.
  std::thread writer([&] { ASSERT_TRUE(p.ws->Write(Bytes(big))); });
  std::string got;
  int messages = 0;
  // One message can arrive as several data events, so messages are counted by message_end.
  while (got.size() < big.size()) {
    FrameEvent ev = p.Receive();
    ASSERT_EQ(ev.kind, FrameEvent::Kind::kData);
    got += ev.payload;
    if (ev.message_end) ++messages;
  }
  writer.join();
  EXPECT_EQ(got, big);
  EXPECT_EQ(messages, 3);
}

// The 20 ms sleep gives the reader time to block on the empty socket. CloseWithStatus must wake it
// with ErrClosed and send the code and reason. A later Close or Write reports ErrClosed.
TEST(WebSocketTest, CloseFromAnotherThreadWakesTheReaderAndSendsTheCode) {
  Pair p = Pair::Make();
  std::thread reader([&] {
    uint8_t buf[8];
    auto r = p.ws->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrClosed())) << r.error().Text();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(p.ws->CloseWithStatus(kClosePolicyViolation, "subprotocol required"));
  reader.join();
  FrameEvent ev = p.Receive();
  EXPECT_EQ(ev.kind, FrameEvent::Kind::kClose);
  EXPECT_EQ(ev.close_code, kClosePolicyViolation);
  EXPECT_EQ(ev.payload, "subprotocol required");
  auto again = p.ws->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrClosed()));
  auto w = p.ws->Write(Bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosed()));
}

// The peer never reads, so Write blocks once the socket buffers fill. Close from the test thread
// must make that Write fail with ErrClosed, which is the loop's only exit.
TEST(WebSocketTest, CloseFreesAWriterBlockedOnAPeerThatReadsNothing) {
  Pair p = Pair::Make();
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'w');
    for (;;) {
      auto w = p.ws->Write(Bytes(chunk));
      if (!w) {
        EXPECT_TRUE(base::Is(w.error(), base::ErrClosed())) << w.error().Text();
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(p.ws->Close());
  writer.join();
}

// Each case is a server-side violation. The read fails with the given text, and the client answers
// with a close frame carrying the code. The first case sends a mask key, which a server frame must
// not carry.
TEST(WebSocketTest, ViolationsAreAnsweredWithTheirCloseCode) {
  struct Case {
    std::string bytes;
    uint16_t code;
    std::string text;
  };
  const Case cases[] = {
      {EncodeFrame(Opcode::kBinary, true, "m", MaskKey{1, 2, 3, 4}), 1002, "websocket: server frame is masked"},
      {Server(Opcode::kText, "t"), 1003, "websocket: text message on a binary stream"},
      {Server(Opcode::kClose, "\x03\xe8\xff"), 1007, "websocket: close reason is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Pair p = Pair::Make();
    p.Send(c.bytes);
    uint8_t buf[8];
    auto r = p.ws->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    FrameEvent ev = p.Receive();
    EXPECT_EQ(ev.kind, FrameEvent::Kind::kClose);
    EXPECT_EQ(ev.close_code, c.code) << c.text;
  }
}

// The frame is 5 bytes: a 2-byte header and "abc". With 1 byte sent, the end comes inside the
// header. With 3 bytes, one payload byte is read first and the end still falls inside the frame.
// With all 5 bytes, the end comes between frames and is a plain EOF.
TEST(WebSocketTest, EndOfStreamInsideAFrameIsUnexpected) {
  struct Case {
    size_t sent;     // bytes of the 5-byte frame "abc" sent before the end
    bool data_first;  // a piece of the payload is read before the end
    bool unexpected;
  };
  for (const Case c : {Case{1, false, true}, Case{3, true, true}, Case{5, true, false}}) {
    Pair p = Pair::Make();
    p.Send(Server(Opcode::kBinary, "abc").substr(0, c.sent));
    // Closing the raw end makes the stream end right after the partial frame.
    ASSERT_TRUE(p.peer->Close());
    uint8_t buf[8];
    if (c.data_first) {
      ASSERT_TRUE(p.ws->Read(buf));
    }
    auto r = p.ws->Read(buf);
    ASSERT_FALSE(r) << c.sent;
    EXPECT_TRUE(base::Is(r.error(), c.unexpected ? base::ErrUnexpectedEOF() : base::ErrEOF()))
        << c.sent << ": " << r.error().Text();
  }
}

// The data before the close is read first. Read then reports EOF, and the client echoes a close
// with the peer's code 1000.
TEST(WebSocketTest, PeerCloseIsEchoed) {
  Pair p = Pair::Make();
  p.Send(Server(Opcode::kBinary, "last"));
  p.Send(Server(Opcode::kClose, EncodeClosePayload(1000, "bye")));
  EXPECT_EQ(ReadSome(*p.ws).value_or("?"), "last");
  uint8_t buf[8];
  auto r = p.ws->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF()));
  FrameEvent ev = p.Receive();
  EXPECT_EQ(ev.kind, FrameEvent::Kind::kClose);
  EXPECT_EQ(ev.close_code, 1000);
}

}  // namespace
}  // namespace brantel::transport::wss
