/*
 * Unit tests for the WebSocket frame encoder, masking helpers and FrameDecoder. Frames are built
 * with EncodeFrame, EncodeFrameInto or AppendFrame, fed to a decoder whole, in pieces or one byte
 * at a time, and drained with DrainAll. The expected bytes, events, close codes and error texts
 * are then compared. The last tests feed flipped, truncated and random bytes and check that
 * decoding stops and never returns more payload than it was given.
 */
#include "internal/transport/wss/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {
namespace {

// The mask key for every masked frame here; in the masked "Hello" frame it appears as is, right
// after the two header bytes.
const MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// Each int is narrowed to char, so values above 0x7f become the matching raw byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Decodes everything fed so far.
std::vector<FrameEvent> DrainAll(FrameDecoder& d) {
  std::vector<FrameEvent> out;
  for (;;) {
    auto ev = d.Next();
    EXPECT_TRUE(ev.has_value()) << ev.error().Text();
    // Stops on an error (which the EXPECT above has already reported) or on nullopt, which means
    // more bytes are needed or a close was seen; the result holds only the events decoded before
    // that.
    if (!ev || !*ev) return out;
    out.push_back(**ev);
  }
}

TEST(FrameTest, EncodesTheRfcExamples) {
  // RFC 6455 section 5.7: a single-frame unmasked and a masked "Hello".
  EXPECT_EQ(EncodeFrame(Opcode::kText, true, "Hello", std::nullopt),
            Bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  EXPECT_EQ(EncodeFrame(Opcode::kText, true, "Hello", kKey),
            Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  // Unmasked ping with "Hello" and a 256-byte binary message.
  EXPECT_EQ(EncodeFrame(Opcode::kPing, true, "Hello", std::nullopt),
            Bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // Only the header is compared: 256 is over 125, so the length takes the 16-bit form, a 0x7E
  // marker followed by 0x0100 big-endian.
  EXPECT_EQ(EncodeFrame(Opcode::kBinary, true, std::string(256, 'x'), std::nullopt).substr(0, 4),
            Bytes({0x82, 0x7E, 0x01, 0x00}));
}

TEST(FrameTest, LengthEncodingsAtTheirBoundaries) {
  struct Case {
    size_t size;
    std::string header;  // without the mask key
  };
  // The sizes sit on each side of the 7-bit, 16-bit and 64-bit length forms; the second byte
  // carries the mask bit, so 0x80 is ORed into the length or the marker.
  const Case cases[] = {
      {0, Bytes({0x82, 0x80})},
      {125, Bytes({0x82, 0x80 | 125})},
      {126, Bytes({0x82, 0x80 | 126, 0x00, 0x7E})},
      {65535, Bytes({0x82, 0x80 | 126, 0xFF, 0xFF})},
      {65536, Bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    std::string payload(c.size, '\0');
    // A payload of i*7 rather than all zeros, so a wrong key byte or offset changes what is
    // decoded.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = EncodeFrame(Opcode::kBinary, true, payload, kKey);
    ASSERT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
    // Header, then the 4-byte mask key, then the payload, with nothing else.
    ASSERT_EQ(frame.size(), c.header.size() + 4 + c.size);
    // A server decodes it back, fed one byte at a time for the small ones.
    FrameDecoder server(/*expect_masked=*/true);
    std::string got;
    bool ended = false;
    // Frames up to 126 bytes are fed one byte at a time, so the decoder must resume in the middle
    // of the header, the key and the payload.
    if (c.size <= 126) {
      for (char b : frame) {
        server.Feed(std::string_view(&b, 1));
        // The comma expression keeps only the last event's message_end, so `ended` holds only if
        // the final piece closes the message.
        for (auto& ev : DrainAll(server)) got += ev.payload, ended = ev.message_end;
      }
    } else {
      server.Feed(frame);
      for (auto& ev : DrainAll(server)) got += ev.payload, ended = ev.message_end;
    }
    EXPECT_TRUE(ended) << c.size;
    EXPECT_EQ(got, payload) << c.size;
  }
}

TEST(FrameTest, PartialPayloadComesOutAsItArrivesWithTheRightMaskOffset) {
  const std::string payload = "0123456789abcdef";
  const std::string frame = EncodeFrame(Opcode::kBinary, true, payload, kKey);
  FrameDecoder d(true);
  // 2 header bytes, 4 key bytes and 5 payload bytes make 11, which is why the rest is fed from
  // substr(11).
  d.Feed(frame.substr(0, 2 + 4 + 5));
  auto first = DrainAll(d);
  ASSERT_EQ(first.size(), 1u);
  // The 5 payload bytes already buffered come out at once, without waiting for the rest of the
  // frame.
  EXPECT_EQ(first[0].payload, "01234");
  EXPECT_FALSE(first[0].message_end);
  d.Feed(frame.substr(11));
  auto rest = DrainAll(d);
  ASSERT_EQ(rest.size(), 1u);
  // The second piece is unmasked from payload offset 5, so it starts at key byte 5 & 3 = 1;
  // starting again at key byte 0 would garble it.
  EXPECT_EQ(rest[0].payload, "56789abcdef");
  EXPECT_TRUE(rest[0].message_end);
  EXPECT_EQ(d.Buffered(), 0u);
}

// Masking in pieces of any length from any offset equals masking byte by
// byte from the key (RFC 6455 section 5.3), and masking twice restores the
// data.
TEST(FrameTest, MaskingInPiecesMatchesTheBytewiseDefinition) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + (i >> 8));
  std::string want = data;
  // The reference result: byte i XOR kKey[i & 3], so byte 6 uses kKey[2].
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ kKey[i & 3]);
  struct Case {
    std::vector<size_t> pieces;  // lengths, applied one after the other
  };
  // The piece lengths include zero and lengths that are not multiples of 4 or 8, so pieces begin
  // at every key phase.
  const Case cases[] = {
      {{1000}}, {{1, 999}}, {{3, 5, 7, 985}}, {{8, 8, 984}}, {{0, 13, 0, 987}}, {{999, 1}}, {{2, 6, 9, 17, 966}},
  };
  for (const auto& c : cases) {
    std::string got = data;
    uint64_t offset = 0;
    for (size_t n : c.pieces) {
      // Passing the running offset makes each piece continue the key from where the last one
      // stopped.
      ApplyMask(got.data() + offset, n, kKey, offset);
      offset += n;
    }
    ASSERT_EQ(offset, data.size());
    EXPECT_EQ(got, want) << c.pieces.size() << " pieces, the first " << c.pieces[0];
    // XOR with the same key undoes itself, so masking again from offset 0 restores the data.
    ApplyMask(got.data(), got.size(), kKey, 0);
    EXPECT_EQ(got, data);
  }
  // Reusing one output buffer gives each frame exactly as a fresh one.
  std::string reused = EncodeFrame(Opcode::kBinary, true, std::string(70000, 'y'), kKey);
  // The buffer already holds a 70000-byte frame; the result must equal a fresh frame, so nothing
  // from the old contents may remain.
  EncodeFrameInto(reused, Opcode::kText, true, "Hello", kKey);
  EXPECT_EQ(reused, EncodeFrame(Opcode::kText, true, "Hello", kKey));
  // Frames appended to one buffer are each exactly a fresh one, masked
  // from their own start.
  std::string appended = "prefix";
  AppendFrame(appended, Opcode::kBinary, true, std::string(70000, 'y'), kKey);
  // The second frame's mask starts at its own payload, not at its position in the shared buffer.
  AppendFrame(appended, Opcode::kBinary, true, "Hello", kKey);
  EXPECT_EQ(appended, "prefix" + EncodeFrame(Opcode::kBinary, true, std::string(70000, 'y'), kKey) +
                          EncodeFrame(Opcode::kBinary, true, "Hello", kKey));
}

TEST(FrameTest, FragmentedMessageWithInterleavedControlFrames) {
  FrameDecoder d(false);
  d.Feed(EncodeFrame(Opcode::kBinary, false, "ab", std::nullopt));
  d.Feed(EncodeFrame(Opcode::kPing, true, "p1", std::nullopt));
  d.Feed(EncodeFrame(Opcode::kContinuation, false, "", std::nullopt));
  d.Feed(EncodeFrame(Opcode::kPong, true, "", std::nullopt));
  d.Feed(EncodeFrame(Opcode::kContinuation, true, "cd", std::nullopt));
  d.Feed(EncodeFrame(Opcode::kText, true, "", std::nullopt));
  auto evs = DrainAll(d);
  // Six frames give five events: the empty non-final continuation gives none, while the empty
  // final text frame still gives one.
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[0].kind, FrameEvent::Kind::kData);
  EXPECT_EQ(evs[0].payload, "ab");
  EXPECT_FALSE(evs[0].message_end);
  EXPECT_EQ(evs[0].message_opcode, Opcode::kBinary);
  EXPECT_EQ(evs[1].kind, FrameEvent::Kind::kPing);
  EXPECT_EQ(evs[1].payload, "p1");
  EXPECT_EQ(evs[2].kind, FrameEvent::Kind::kPong);
  EXPECT_EQ(evs[3].payload, "cd");
  EXPECT_TRUE(evs[3].message_end);
  // Continuation pieces report the opcode of the frame that began the message.
  EXPECT_EQ(evs[3].message_opcode, Opcode::kBinary);
  // An empty final message still ends a message.
  EXPECT_EQ(evs[4].message_opcode, Opcode::kText);
  EXPECT_TRUE(evs[4].message_end);
  EXPECT_EQ(evs[4].payload, "");
}

TEST(FrameTest, CloseFrames) {
  struct Case {
    std::string payload;
    uint16_t code;
    std::string reason;
  };
  // An empty close payload gives kCloseNoStatus; the other cases carry a two-byte code, and the
  // last has a two-byte UTF-8 reason.
  const Case ok[] = {
      {"", kCloseNoStatus, ""},
      {EncodeClosePayload(1000, "bye"), 1000, "bye"},
      {EncodeClosePayload(1008, "subprotocol required"), 1008, "subprotocol required"},
      {EncodeClosePayload(4999, "\xc3\xa9"), 4999, "\xc3\xa9"},
  };
  for (const auto& c : ok) {
    FrameDecoder d(false);
    d.Feed(EncodeFrame(Opcode::kClose, true, c.payload, std::nullopt));
    // A data frame after the close shows that the decoder stops at the close.
    d.Feed(EncodeFrame(Opcode::kBinary, true, "after close", std::nullopt));
    auto evs = DrainAll(d);
    ASSERT_EQ(evs.size(), 1u) << "nothing is decoded after a close";
    EXPECT_EQ(evs[0].kind, FrameEvent::Kind::kClose);
    EXPECT_EQ(evs[0].close_code, c.code);
    EXPECT_EQ(evs[0].payload, c.reason);
  }
}

TEST(FrameTest, CloseReasonIsCutToFitAControlFrame) {
  // 2 code bytes plus this 126-byte reason exceed 125, and a cut at 123 reason bytes would leave
  // half of the character at 122..123.
  const std::string long_reason = std::string(122, 'a') + "\xc3\xa9" + "zz";  // 126 bytes, é at 122..123
  const std::string p = EncodeClosePayload(1000, long_reason);
  // So the cut moves back to 122 reason bytes, giving 124 in all.
  EXPECT_EQ(p.size(), 2u + 122u) << "the cut does not split the two-byte character";
  // With one-byte characters the cut fills the frame exactly: 2 code bytes plus 123 reason bytes.
  EXPECT_EQ(EncodeClosePayload(1000, std::string(200, 'b')).size(), kMaxControlPayload);
}

TEST(FrameTest, ViolationsCarryTheCloseCode) {
  struct Case {
    const char* name;
    bool expect_masked;
    std::string bytes;
    uint16_t code;
    std::string text;
  };
  // The length cases: 16-bit form holding 5 and 64-bit form holding 0xFFFF, both fitting a shorter
  // form; a top bit set; a ping claiming 126. The close codes are 0x03ED = 1005, 0x03E7 = 999 and
  // 0x1388 = 5000; the last case is 0x03E8 = 1000 followed by a lone UTF-8 lead byte.
  const Case cases[] = {
      {"reserved bit", false, Bytes({0xC2, 0x00}), 1002, "websocket: reserved bits set in frame header"},
      {"unknown opcode", false, Bytes({0x83, 0x00}), 1002, "websocket: unknown frame opcode 3"},
      {"masked from server", false, EncodeFrame(Opcode::kBinary, true, "x", kKey), 1002,
       "websocket: server frame is masked"},
      {"unmasked from client", true, EncodeFrame(Opcode::kBinary, true, "x", std::nullopt), 1002,
       "websocket: client frame is not masked"},
      {"fragmented ping", false, EncodeFrame(Opcode::kPing, false, "x", std::nullopt), 1002,
       "websocket: fragmented control frame"},
      {"long ping", false, Bytes({0x89, 126, 0x00, 126}), 1002, "websocket: control frame payload over 125 bytes"},
      {"non-minimal 16-bit", false, Bytes({0x82, 126, 0x00, 0x05}), 1002, "websocket: frame length not minimally encoded"},
      {"non-minimal 64-bit", false, Bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 1002,
       "websocket: frame length not minimally encoded"},
      {"64-bit top bit", false, Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002,
       "websocket: frame length over 63 bits"},
      {"lone continuation", false, EncodeFrame(Opcode::kContinuation, true, "x", std::nullopt), 1002,
       "websocket: continuation frame without a message"},
      {"message inside message", false,
       EncodeFrame(Opcode::kBinary, false, "a", std::nullopt) + EncodeFrame(Opcode::kBinary, true, "b", std::nullopt),
       1002, "websocket: new message inside a fragmented message"},
      {"one-byte close", false, EncodeFrame(Opcode::kClose, true, "x", std::nullopt), 1002,
       "websocket: close frame with a one-byte payload"},
      {"close code 1005", false, EncodeFrame(Opcode::kClose, true, Bytes({0x03, 0xED}), std::nullopt), 1002,
       "websocket: invalid close code 1005"},
      {"close code 999", false, EncodeFrame(Opcode::kClose, true, Bytes({0x03, 0xE7}), std::nullopt), 1002,
       "websocket: invalid close code 999"},
      {"close code 5000", false, EncodeFrame(Opcode::kClose, true, Bytes({0x13, 0x88}), std::nullopt), 1002,
       "websocket: invalid close code 5000"},
      {"close reason not UTF-8", false, EncodeFrame(Opcode::kClose, true, Bytes({0x03, 0xE8, 0xC3}), std::nullopt),
       1007, "websocket: close reason is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    FrameDecoder d(c.expect_masked);
    d.Feed(c.bytes);
    base::Result<std::optional<FrameEvent>> r;
    // Any events before the bad frame are drained first, such as the piece "a" in the
    // message-inside-message case, until an error or nullopt comes.
    do r = d.Next();
    while (r && *r);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // The close code comes from the error's ProtocolViolation payload, not from its text.
    const auto* v = base::As<ProtocolViolation>(r.error());
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->close_code, c.code) << c.name;
    // The decoder stays failed.
    EXPECT_FALSE(d.Next().has_value()) << c.name;
  }
}

TEST(FrameTest, CloseCodeValidity) {
  // Accepted here: 1000 to 1003, 1007 to 1014, and 3000 and 4999; rejected: below 1000, 1004 to
  // 1006, 1015 and 1016, 2999, and 5000 and above.
  for (uint16_t c : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999})
    EXPECT_TRUE(ValidCloseCode(c)) << c;
  for (uint16_t c : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) EXPECT_FALSE(ValidCloseCode(c)) << c;
}

TEST(FrameTest, MutatedAndTruncatedFramesNeverYieldMoreThanWasSent) {
  // Valid frames of each kind, then every single-byte flip, truncation
  // and a few thousand random buffers: decoding ends in an event stream,
  // a need for more bytes or a violation, and never hands out more payload
  // than the input held.
  std::vector<std::string> seeds = {
      EncodeFrame(Opcode::kBinary, true, std::string(130, 'b'), std::nullopt),
      EncodeFrame(Opcode::kBinary, false, "frag", std::nullopt) + EncodeFrame(Opcode::kContinuation, true, "ment", std::nullopt),
      EncodeFrame(Opcode::kPing, true, "p", std::nullopt) + EncodeFrame(Opcode::kClose, true, EncodeClosePayload(1000, "x"), std::nullopt),
  };
  auto check = [](const std::string& input, bool masked) {
    FrameDecoder d(masked);
    d.Feed(input);
    size_t out = 0;
    // Capping the loop at 10000 events makes a decoder that keeps yielding end the check instead
    // of hanging.
    for (int guard = 0; guard < 10000; ++guard) {
      auto ev = d.Next();
      if (!ev || !*ev) break;
      out += (*ev)->payload.size();
    }
    // XOR unmasking keeps lengths unchanged, so the payload handed out can never exceed the bytes
    // fed in.
    ASSERT_LE(out, input.size());
  };
  for (const auto& seed : seeds) {
    for (size_t i = 0; i < seed.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string m = seed;
        // Each bit of each byte is flipped, and the result is checked with both a client and a
        // server decoder.
        m[i] = static_cast<char>(m[i] ^ (1 << bit));
        check(m, false);
        check(m, true);
      }
      // Every proper prefix is also checked, with a client decoder.
      check(seed.substr(0, i), false);
    }
  }
  // The fixed seed makes the 3000 random inputs, each 0 to 63 bytes long, the same on every run.
  std::mt19937 rng(12345);
  for (int n = 0; n < 3000; ++n) {
    std::string r(rng() % 64, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    check(r, n % 2 == 0);
  }
}

}  // namespace
}  // namespace brantel::transport::wss
