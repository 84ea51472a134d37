// Helpers for the tests of the ICE agent, the peer, QUIC and the
// signalling over real sockets: time-outs, datagrams, candidates, and the
// identities and TLS sessions of an Admin and its paired test Agent.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/identity/identity.h"
#include "internal/netio/socket.h"
#include "internal/netio/tls.h"
#include "internal/securechannel/securechannel.h"
#include "internal/transport/ice/candidate.h"
#include "internal/transport/ice/path.h"
#include "tests/peers/agent/agent.h"

namespace brantel::transport::icequic {

// A context that ends after `d` (its cancel runs at exit).
inline base::Context TestTimeout(std::chrono::milliseconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// The next datagram on the path and its source, waiting about a second of
// real time at most.
inline std::optional<std::pair<std::vector<uint8_t>, AddrPort>> ReceiveWithin(DatagramPath& p) {
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 100; ++i) {
    AddrPort from;
    auto n = p.ReadFrom(buf, from);
    if (!n) return std::nullopt;
    if (*n) {
      buf.resize(**n);
      return std::make_pair(buf, from);
    }
    pollfd fd{p.Descriptor(), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  return std::nullopt;
}

// The network as a path's outgoing datagrams meet it: a share of them
// lost, some delivered after the one that follows them, all of them late
// by a one-way delay. The choices come from a seeded generator, so a run
// can be repeated. It counts what it saw, the largest datagram included.
class LinkShim final : public ForwardingPath {
 public:
  struct Faults {
    double loss = 0;     // share of datagrams lost
    double reorder = 0;  // share held back behind the next datagram
    std::chrono::microseconds delay{0};
    uint32_t seed = 1;
  };
  struct Counts {
    uint64_t sent = 0, lost = 0, reordered = 0;
    size_t largest = 0;
  };

  LinkShim(std::shared_ptr<DatagramPath> inner, Faults faults)
      : ForwardingPath(std::move(inner)), faults_(faults), rng_(faults.seed) {
    if (faults_.delay.count() > 0) sender_ = std::jthread([this](std::stop_token stop) { Deliver(stop); });
  }
  ~LinkShim() override {
    if (sender_.joinable()) {
      sender_.request_stop();
      {
        std::lock_guard lock(mu_);
      }
      cv_.notify_all();
      sender_.join();
    }
  }

  Status WriteTo(std::span<const uint8_t> d, const AddrPort& to) override {
    std::unique_lock lock(mu_);
    ++counts_.sent;
    counts_.largest = std::max(counts_.largest, d.size());
    if (chance_(rng_) < faults_.loss) {
      ++counts_.lost;
      return base::Ok();
    }
    if (!held_ && chance_(rng_) < faults_.reorder) {
      held_ = Datagram{{d.begin(), d.end()}, to, {}};
      ++counts_.reordered;
      return base::Ok();
    }
    std::vector<Datagram> out{Datagram{{d.begin(), d.end()}, to, {}}};
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    if (faults_.delay.count() > 0) {
      const auto due = std::chrono::steady_clock::now() + faults_.delay;
      for (auto& g : out) {
        g.due = due;
        queue_.push_back(std::move(g));
      }
      cv_.notify_all();
      return base::Ok();
    }
    lock.unlock();
    for (const auto& g : out)
      if (auto st = ForwardingPath::WriteTo(g.bytes, g.to); !st) return st;
    return base::Ok();
  }

  Status WriteSegments(std::span<const uint8_t> d, size_t segment, const AddrPort& to) override {
    return WriteEach(d, segment, to);
  }

  Counts Seen() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  struct Datagram {
    std::vector<uint8_t> bytes;
    AddrPort to;
    std::chrono::steady_clock::time_point due;
  };

  void Deliver(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < queue_.front().due) {
        cv_.wait_until(lock, queue_.front().due);
        continue;
      }
      Datagram g = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      (void)ForwardingPath::WriteTo(g.bytes, g.to);
      lock.lock();
    }
  }

  const Faults faults_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
  std::optional<Datagram> held_;
  std::deque<Datagram> queue_;
  Counts counts_;
  std::jthread sender_;
};

// A host candidate at the endpoint.
inline Candidate HostCandidate(const AddrPort& at, uint32_t priority = CandidatePriority(CandidateType::kHost, 65535)) {
  Candidate c;
  c.foundation = "1";
  c.priority = priority;
  c.address = at.addr;
  c.port = at.port;
  return c;
}

// A fresh identity, current at the real clock (the handshakes check it).
inline identity::Generated MakeIdentity(std::string_view subject, std::string_view role) {
  auto g = identity::Generate(subject, role, "example-ns", {}, std::nullopt);
  EXPECT_TRUE(g) << g.error().Text();
  return g ? std::move(*g) : identity::Generated{};
}

// The identities of the tests, made once: an Admin, the Agent paired with
// it, and a stranger with the Agent's names under another key.
struct TestPairing {
  identity::Generated admin = MakeIdentity("alice", "admin");
  identity::Generated agent = MakeIdentity("device-1", "agent");
  identity::Generated stranger = MakeIdentity("device-1", "agent");
};
inline const TestPairing& Pair() {
  static const TestPairing p;
  return p;
}

// The Admin's QUIC client profile toward the paired Agent, checked on
// `clock` (the real one when null).
inline securechannel::ClientConfiguration QuicClientConfig(const base::WallClock* clock = nullptr) {
  auto c = securechannel::clientConfigProtocol(clock, securechannel::kApplicationProtocol, Pair().admin.bundle,
                                               Pair().admin.secrets, Pair().agent.bundle);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : securechannel::ClientConfiguration{};
}

// A TLS session over a socket pair, handshaken: the Admin's client profile
// toward the paired Agent against the test Agent's server profile.
inline void HandshakeTls(std::shared_ptr<netio::TlsConn>& admin, std::shared_ptr<netio::TlsConn>& agent) {
  auto server_ctx = testagent::ServerContext(testagent::Config{Pair().agent, Pair().admin.bundle, {}});
  ASSERT_TRUE(server_ctx) << server_ctx.error().Text();
  auto client_config = securechannel::ClientConfig(Pair().admin.bundle, Pair().admin.secrets, Pair().agent.bundle);
  ASSERT_TRUE(client_config) << client_config.error().Text();
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  auto client = client_config->Client(pair->first);
  ASSERT_TRUE(client);
  netio::TlsOptions server_options;
  server_options.role = netio::TlsRole::kServer;
  auto server = netio::TlsConn::New(server_ctx->get(), pair->second, server_options);
  ASSERT_TRUE(server) << server.error().Text();
  admin = *client;
  agent = *server;
  Status server_handshake = base::Ok();
  std::thread t([&] { server_handshake = agent->Handshake(); });
  auto client_handshake = admin->Handshake();
  t.join();
  ASSERT_TRUE(client_handshake) << client_handshake.error().Text();
  ASSERT_TRUE(server_handshake) << server_handshake.error().Text();
}

}  // namespace brantel::transport::icequic
