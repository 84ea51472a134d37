/*
 * Tests the diagnostic exchange against a scripted Agent on a socket pair. Each DiagnosticPeer
 * answers one request on a thread and records what it received, so a test can check both how the
 * reply is handled and which challenge bytes were sent.
 */
#include "internal/session/diagnostic/diagnostic.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/netio/socket.h"
#include "internal/protocol/protocol.h"

namespace brantel::session {
namespace {

// An Agent side that answers one request through `answer`.
class DiagnosticPeer {
 public:
  using Answer = std::function<DiagnosticResponse(const DiagnosticRequest&)>;
  explicit DiagnosticPeer(Answer answer) {
    auto p = netio::SocketPair();
    EXPECT_TRUE(p);
    admin_ = p->first;
    agent_ = p->second;
    // Reads one request, stores it and writes the answer; if the read fails, it returns without
    // answering.
    thread_ = std::jthread([this, answer] {
      DiagnosticRequest req;
      if (!protocol::Read(*agent_, req)) return;
      request_ = req;
      (void)protocol::Write(*agent_, answer(req));
    });
  }
  netio::Conn& conn() { return *admin_; }
  const DiagnosticRequest& request() {
    // Joining first makes the thread's write of request_ visible before it is read; later calls
    // skip the join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::shared_ptr<netio::Conn> admin_, agent_;
  DiagnosticRequest request_;
  // Declared last, so it is destroyed first and the jthread joins before the sockets are released.
  std::jthread thread_;
};

DiagnosticResponse Echo(const DiagnosticRequest& req) {
  DiagnosticResponse r;
  r.Challenge = req.Challenge;
  // A negative time, returned as is, since the Admin does not interpret it.
  r.AgentTime = -5;
  r.Capabilities = {std::string(kCapabilityMultiplex), "something-else/v9"};
  return r;
}

bool StartsWith(const std::vector<uint8_t>& b, std::string_view m) {
  return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin(), [](char c, uint8_t x) { return uint8_t(c) == x; });
}

TEST(DiagnosticTest, MarkersSelectTheQuestion) {
  {
    DiagnosticPeer peer(Echo);
    auto caps = DiagnosticCapabilities(peer.conn());
    ASSERT_TRUE(caps) << caps.error().Text();
    EXPECT_EQ(*caps, (std::vector<std::string>{std::string(kCapabilityMultiplex), "something-else/v9"}));
    ASSERT_EQ(peer.request().Challenge.size(), kChallengeSize);
    EXPECT_TRUE(StartsWith(peer.request().Challenge, kMultiplexMarker));
    // Index 14 is the last byte of the 15-byte multiplex marker.
    EXPECT_EQ(peer.request().Challenge[14], 0) << "the marker ends with a NUL";
  }
  {
    transport::directtcp::Offer offer{"10.0.0.5:8443", "agent", "admin", 1'800'000'000,
                                      "00112233445566778899aabbccddeeff"};
    DiagnosticPeer peer([&](const DiagnosticRequest& req) {
      auto r = Echo(req);
      r.Direct = offer;
      return r;
    });
    auto r = DiagnosticTransport(peer.conn());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(StartsWith(peer.request().Challenge, kPathMarker));
    EXPECT_EQ(r->Challenge, peer.request().Challenge);
    EXPECT_EQ(r->AgentTime, -5);
    ASSERT_TRUE(r->Direct);
    EXPECT_EQ(*r->Direct, offer);
  }
  {
    DiagnosticPeer peer([](const DiagnosticRequest& req) {
      DiagnosticResponse r;
      r.Challenge = req.Challenge;
      return r;
    });
    ASSERT_TRUE(RunDiagnosticStreamClient(peer.conn())) << "no capabilities and no offer is a valid answer";
    // With no marker the challenge is all random, so a "Brantel" prefix has a chance of 1 in 2^56.
    EXPECT_FALSE(StartsWith(peer.request().Challenge, "Brantel"));
  }
}

TEST(DiagnosticTest, RequestIsAMapWithTheChallengeOnly) {
  DiagnosticRequest req;
  req.Challenge.assign(32, 7);
  auto b = codec::Marshal(req);
  ASSERT_TRUE(b);
  // Canonical CBOR: one byte of map header, one for key 1, two for a byte-string header with a
  // one-byte length, then the 32 challenge bytes.
  ASSERT_EQ(b->size(), 1u + 1 + 2 + 32);
  EXPECT_EQ((*b)[0], 0xa1);
  EXPECT_EQ((*b)[1], 0x01);
  EXPECT_EQ((*b)[2], 0x58);
  EXPECT_EQ((*b)[3], 32);
}

TEST(DiagnosticTest, FailedExchanges) {
  {
    DiagnosticPeer peer([](const DiagnosticRequest& req) {
      auto r = Echo(req);
      // A single flipped bit in the last byte is enough for a mismatch.
      r.Challenge.back() ^= 1;
      return r;
    });
    auto r = DiagnosticTransport(peer.conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kErrChallengeMismatch);
  }
  {
    DiagnosticPeer peer([](const DiagnosticRequest& req) {
      auto r = Echo(req);
      r.Challenge.pop_back();
      return r;
    });
    auto r = DiagnosticCapabilities(peer.conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kErrChallengeMismatch);
  }
  {
    auto p = netio::SocketPair();
    ASSERT_TRUE(p);
    // The Agent reads the request and closes without answering, so the Admin's read hits end of
    // stream.
    std::jthread agent([&] {
      DiagnosticRequest req;
      (void)protocol::Read(*p->second, req);
      (void)p->second->Close();
    });
    auto r = RunDiagnosticStreamClient(*p->first);
    ASSERT_FALSE(r);
    // The EOF from the frame reader is returned as it is, with no diagnostic prefix.
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF())) << "frame errors pass unwrapped: " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "read frame header: EOF");
  }
}

}  // namespace
}  // namespace brantel::session
