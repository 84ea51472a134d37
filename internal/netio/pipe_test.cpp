#include "internal/netio/pipe.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brantel::netio {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Pipe, BytesCrossInBothDirectionsWithoutBuffering) {
  auto [a, b] = Pipe();
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    std::thread writer([from = from] {
      auto n = from->Write(bytes("hello world"));
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 11u);
    });
    // The write returns only once every byte has been read, in pieces.
    std::string got;
    uint8_t buf[4];
    while (got.size() < 11) {
      auto n = to->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    writer.join();
    EXPECT_EQ(got, "hello world");
  }
}

TEST(Pipe, ClosingOneEndEndsBothDirections) {
  auto [a, b] = Pipe();
  uint8_t buf[8];
  // A reader blocked on the far end wakes with end of stream; calls on the
  // closed end itself fail as closed.
  std::thread reader([b = b, &buf] {
    auto n = b->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(a->Close());
  reader.join();
  EXPECT_TRUE(base::Is(a->Read(buf).error(), base::ErrClosed()));
  EXPECT_TRUE(base::Is(a->Write(bytes("x")).error(), base::ErrClosed()));
  EXPECT_TRUE(base::Is(b->Write(bytes("x")).error(), base::ErrClosed()));
  EXPECT_TRUE(base::Is(b->Read(buf).error(), base::ErrEOF()));
  EXPECT_TRUE(base::Is(a->Close().error(), base::ErrClosed()));
  // A closed peer is reported as such even when a deadline has passed too.
  ASSERT_TRUE(b->SetReadDeadline(Clock::now() - 1s));
  EXPECT_TRUE(base::Is(b->Read(buf).error(), base::ErrEOF()));
  ASSERT_TRUE(b->Close());
  EXPECT_TRUE(base::Is(b->Read(buf).error(), base::ErrClosed()));
}

TEST(Pipe, DeadlinesTimeOutAndCanBeMovedWhileBlocked) {
  auto [a, b] = Pipe();
  uint8_t buf[8];
  ASSERT_TRUE(a->SetReadDeadline(Clock::now() + 30ms));
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout()));
  ASSERT_TRUE(b->SetWriteDeadline(Clock::now() + 30ms));
  auto w = b->Write(bytes("nobody reads"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrTimeout()));

  // Cleared, the end is usable again; a deadline pulled in from another
  // thread wakes a blocked read.
  ASSERT_TRUE(a->SetReadDeadline(TimePoint{}));
  std::thread puller([a = a] {
    std::this_thread::sleep_for(20ms);
    (void)a->SetReadDeadline(Clock::now());
  });
  r = a->Read(buf);
  puller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout()));
  ASSERT_TRUE(a->SetDeadline(TimePoint{}));
  ASSERT_TRUE(b->SetDeadline(TimePoint{}));
  std::thread writer([b = b] { EXPECT_TRUE(b->Write(bytes("ok"))); });
  auto n = a->Read(buf);
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ok");
}

}  // namespace
}  // namespace brantel::netio
