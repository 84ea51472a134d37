/*
 * Checks the header codec against hand-built bytes, Decode's refusals, and the window arithmetic
 * by tracing counts step by step.
 */
#include "internal/yamux/frame.h"

#include <gtest/gtest.h>

namespace brantel::yamux {
namespace {

TEST(FrameTest, EncodeDecodeTable) {
  struct Case {
    Header h;
    HeaderBytes bytes;
  };
  // Each row gives version, type, flags, stream id and length, then bytes 0 to 11: flags in bytes
  // 2 and 3, id in 4 to 7, length in 8 to 11. For example, 786432 is 0x0C0000, which gives 0,
  // 0x0c, 0, 0.
  const Case cases[] = {
      {{0, Type::kData, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, Type::kWindowUpdate, kFlagSYN, 3, 786432}, {0, 1, 0, 1, 0, 0, 0, 3, 0, 0x0c, 0, 0}},
      {{0, Type::kWindowUpdate, kFlagACK, 2, 0}, {0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}},
      {{0, Type::kData, kFlagFIN, 0x01020304, 0}, {0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0}},
      {{0, Type::kWindowUpdate, kFlagRST, 7, 0}, {0, 1, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0}},
      {{0, Type::kPing, kFlagSYN, 0, 0xdeadbeef}, {0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, Type::kPing, kFlagACK, 0, 9}, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}},
      {{0, Type::kGoAway, 0, 0, kGoAwayProtocolError}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, Type::kData, kFlagSYN | kFlagFIN, 0xffffffff, 0xffffffff},
       {0, 0, 0, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  // Each row is checked both ways: encoding must give the bytes, and decoding them must give the
  // header back.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.h), c.bytes);
    auto d = Decode(c.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.h);
  }
}

TEST(FrameTest, DecodeRefusesUnknownVersionAndType) {
  HeaderBytes v1{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto d = Decode(v1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrInvalidVersion()));
  EXPECT_EQ(d.error().Text(), "invalid protocol version");
  // Type byte 4 is one past kGoAway.
  HeaderBytes t4{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  d = Decode(t4);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "invalid msg type");
}

TEST(WindowTest, ReceiveAccounting) {
  // A 1 MiB window: the opening grants the 768 KiB beyond the initial window.
  RecvWindow w(1 << 20);
  // Trace: held is 0 + 256 KiB, so the delta is 1 MiB − 256 KiB = 768 KiB. It is forced, so the
  // window becomes 1 MiB.
  EXPECT_EQ(w.TakeUpdate(true), 768u * 1024);
  EXPECT_EQ(w.window(), 1u << 20);
  ASSERT_TRUE(w.Receive(600 * 1024));
  // The window is now 424 KiB and 600 KiB are buffered, so held is 1 MiB and the delta is 0.
  EXPECT_EQ(w.TakeUpdate(false), 0u) << "nothing is granted while the bytes sit unread";
  w.Consume(600 * 1024);
  // Buffered drops to 0, so the delta is 600 KiB, well above the 128 KiB threshold.
  EXPECT_EQ(w.TakeUpdate(false), 600u * 1024) << "at least an eighth of the window: granted";
  ASSERT_TRUE(w.Receive(100 * 1024));
  w.Consume(100 * 1024);
  EXPECT_EQ(w.TakeUpdate(false), 0u) << "below an eighth: held back";
  EXPECT_EQ(w.TakeUpdate(true), 100u * 1024) << "flags force the frame and take what is due";
  ASSERT_TRUE(w.Receive(128 * 1024));
  w.Consume(128 * 1024);
  EXPECT_EQ(w.TakeUpdate(false), 128u * 1024) << "exactly an eighth: granted";
  EXPECT_EQ(w.TakeUpdate(true), 0u);
  // The window is back at the full 1 MiB here, so one byte more is refused.
  auto over = w.Receive((1 << 20) + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "recv window exceeded");
  EXPECT_TRUE(w.Receive(1 << 20)) << "exactly the window is allowed";
  // Taking the whole window left it at 0.
  EXPECT_FALSE(w.Receive(1));
}

TEST(WindowTest, DefaultWindowNeedsNoOpeningGrant) {
  RecvWindow w(kInitialStreamWindow);
  // With max equal to the initial window, nothing is due even when forced.
  EXPECT_EQ(w.TakeUpdate(true), 0u);
  // 32767 bytes is one below the 32768 threshold.
  ASSERT_TRUE(w.Receive(kInitialStreamWindow / 8 - 1));
  w.Consume(kInitialStreamWindow / 8 - 1);
  EXPECT_EQ(w.TakeUpdate(false), 0u);
  ASSERT_TRUE(w.Receive(1));
  w.Consume(1);
  EXPECT_EQ(w.TakeUpdate(false), kInitialStreamWindow / 8);
}

TEST(WindowTest, SendWindow) {
  SendWindow s;
  EXPECT_EQ(s.Take(100), 100u);
  // 262144 − 100 bytes remain, less than the 1 MiB asked for.
  EXPECT_EQ(s.Take(1 << 20), kInitialStreamWindow - 100);
  EXPECT_EQ(s.Take(1), 0u);
  s.Grow(10);
  EXPECT_EQ(s.Take(100), 10u);
}

}  // namespace
}  // namespace brantel::yamux
