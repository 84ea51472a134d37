/*
 * Runs a loopback QUIC server for the test Agent on a background thread, accepting one connection
 * at a time over a single shared UDP socket. Start sets up TLS and the socket and launches Serve.
 * Each pass of Serve wraps the socket in a new ClientPath, accepts through icequic::acceptQUIC,
 * runs the session with ServeOpened, and records the outcome. Reports, Peers and the drop counter
 * are shared with the test thread, the first two under mu_ and the counter as an atomic. The
 * destructor stops the loop by cancelling ctx_.
 */
#include "tests/peers/agent/quic_agent.h"

#include <ngtcp2/ngtcp2.h>

#include "tests/peers/agent/ice_agent.h"

namespace brantel::testagent {

namespace icequic = transport::icequic;

// An empty passkey type that is complete only in this file, so the public constructor can be
// called only here, through Start.
struct QuicAgent::Private {};

namespace {

// One connection's view of the shared socket: its peer is the first
// sender; closing it ends the connection's path, not the socket.
class ClientPath final : public icequic::DatagramPath {
 public:
  // The path's Done context is a child of the server's context. Cancelling the server therefore
  // ends every path, while ending one path leaves the server running.
  ClientPath(std::shared_ptr<icequic::UDPPath> udp, const base::Context& parent, bool drop_all,
             std::shared_ptr<std::atomic<uint64_t>> dropped)
      : udp_(std::move(udp)), drop_all_(drop_all), dropped_(std::move(dropped)) {
    std::tie(done_, end_) = base::WithCancel(parent);
  }
  ~ClientPath() override { end_(); }

  int Descriptor() const override { return udp_->Descriptor(); }
  // Loops until it can return a datagram, a read error, or an empty read. Under drop_all each
  // datagram is counted and discarded. Before a peer is fixed, only a packet that ngtcp2_accept
  // takes as a client Initial is passed on, so stray packets from an earlier connection are
  // skipped. After that, datagrams pass without any address check.
  Result<std::optional<size_t>> ReadFrom(std::span<uint8_t> buf, icequic::AddrPort& from) override {
    for (;;) {
      auto n = udp_->ReadFrom(buf, from);
      if (!n || !*n) return n;
      if (drop_all_) {
        ++*dropped_;
        continue;
      }
      std::lock_guard lock(mu_);
      if (!remote_) {
        // The peer is whoever opens with a client's Initial; the end of an
        // earlier connection is not.
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, buf.data(), **n) != 0) continue;
        remote_ = from;
      }
      return n;
    }
  }
  Status WriteTo(std::span<const uint8_t> d, const icequic::AddrPort& to) override { return udp_->WriteTo(d, to); }
  Status WriteSegments(std::span<const uint8_t> d, size_t segment, const icequic::AddrPort& to) override {
    return udp_->WriteSegments(d, segment, to);
  }
  bool Pending() const override { return udp_->Pending(); }
  std::optional<icequic::AddrPort> Remote() const override {
    std::lock_guard lock(mu_);
    return remote_;
  }
  icequic::AddrPort Local() const override { return udp_->Local(); }
  base::Context Done() const override { return done_; }
  // Only cancels this path's context; the shared UDP socket stays open for the next connection.
  void Close() override { end_(); }

 private:
  std::shared_ptr<icequic::UDPPath> udp_;
  const bool drop_all_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  base::Context done_;
  base::CancelFunc end_;
  mutable std::mutex mu_;
  std::optional<icequic::AddrPort> remote_;
};

}  // namespace

Result<std::unique_ptr<QuicAgent>> QuicAgent::Start(Config config, std::string scope, int offer_version,
                                                    QuicFaults faults) {
  auto tls = ServerContext(config);
  if (!tls) return base::Fail(tls.error());
  auto udp = icequic::UDPPath::Listen(icequic::AddrPort{*icequic::Addr::Parse("127.0.0.1"), 0});
  if (!udp) return base::Fail(udp.error());
  auto agent = std::make_unique<QuicAgent>(Private{}, std::move(config), std::move(scope), offer_version, faults,
                                           *udp, *tls);
  // The thread holds a raw pointer. That is sound only because the destructor joins it before any
  // member is destroyed.
  agent->thread_ = std::jthread([a = agent.get()] { a->Serve(); });
  return agent;
}

QuicAgent::QuicAgent(Private, Config config, std::string scope, int offer_version, QuicFaults faults,
                     std::shared_ptr<icequic::UDPPath> udp, std::shared_ptr<SSL_CTX> tls)
    : config_(std::move(config)),
      scope_(std::move(scope)),
      offer_version_(offer_version),
      faults_(faults),
      udp_(std::move(udp)),
      tls_(std::move(tls)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

// Order matters. Cancelling first makes a blocked acceptQUIC or session return, the join then
// waits for Serve to leave, and only after that is the socket closed that Serve was reading.
QuicAgent::~QuicAgent() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  udp_->Close();
}

std::vector<Report> QuicAgent::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<icequic::PeerRecord> QuicAgent::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

void QuicAgent::Serve() {
  const icequic::BridgeOptions bridge = AdminBridge(config_);
  while (!ctx_.Done()) {
    auto path = std::make_shared<ClientPath>(udp_, ctx_, faults_.drop_all, dropped_);
    auto conn = icequic::acceptQUIC(ctx_, path, tls_, bridge, scope_, offer_version_);
    // A failure caused by cancellation during shutdown ends the loop without a report. Any other
    // failure is recorded as a refused handshake, and the server waits for the next client.
    if (!conn) {
      if (ctx_.Done()) break;
      Report refused;
      refused.error = "handshake: " + conn.error().Text();
      std::lock_guard lock(mu_);
      reports_.push_back(std::move(refused));
      continue;
    }
    if (auto peer = (*conn)->Peer()) {
      std::lock_guard lock(mu_);
      peers_.push_back(*peer);
    }
    // The session runs with the Admin the certificate names.
    const auto state = (*conn)->ConnectionState();
    // ForPeer picks the configuration that matches the Admin certificate presented. Without a
    // certificate, or without a match, the server's own configuration is used.
    const std::optional<Config> chosen =
        state.peer_certificates.empty() ? std::nullopt : ForPeer(config_, state.peer_certificates[0]);
    Report report = ServeOpened(ctx_, chosen ? *chosen : config_, **conn);
    (void)(*conn)->Close();
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
  }
}

}  // namespace brantel::testagent
