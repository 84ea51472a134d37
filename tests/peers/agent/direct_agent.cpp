/*
 * Runs a loopback TCP listener for the test Agent that either serves TLS sessions or, when an
 * impostor fault is set, misbehaves on each accepted connection. Start checks the impostor word,
 * opens the listener, draws a random generation and builds two configs: RelayConfig's offer with
 * the real address and generation, and the direct config, whose offer, faults and capabilities the
 * faults may change. The cancellable context and the acceptor thread come last. Each accepted
 * connection is stored in conns_ under mu_ and handled on its own worker thread, which lets Kill
 * and the destructor close every connection.
 */
#include "tests/peers/agent/direct_agent.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/base/encoding.h"

namespace brantel::testagent {

namespace {

// Unix seconds d from now; the default lifetime gives now plus 60.
int64_t unixIn(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() + d)
      .count();
}

// 16 random bytes as 32 hex characters; fails only when OpenSSL's random source does.
Result<std::string> newGeneration() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("random source");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

Result<std::unique_ptr<DirectListener>> DirectListener::Start(const Config& config, DirectFaults faults,
                                                             const std::string& listen,
                                                             std::function<void(const Report&)> on_session) {
  // An unknown impostor word fails here, before any socket is opened.
  if (const std::string& i = faults.impostor; !i.empty() && i != "reset" && i != "close" && i != "stall" &&
                                               i != "garbage")
    return base::Fail("unknown direct impostor: " + i);
  std::unique_ptr<DirectListener> d(new DirectListener());
  d->config_ = config;
  d->faults_ = std::move(faults);
  d->on_session_ = std::move(on_session);
  auto listener = netio::Listener::ListenTCP(listen);
  if (!listener) return base::Fail(listener.error());
  d->listener_ = std::move(*listener);
  d->address_ = d->faults_.address.empty() ? d->listener_->Addr().String() : d->faults_.address;
  auto generation = newGeneration();
  if (!generation) return base::Fail(generation.error());
  d->generation_ = *generation;

  // The direct path's own answer, changed as the faults say.
  std::string direct_generation = d->generation_;
  if (d->faults_.new_generation) {
    auto other = newGeneration();
    if (!other) return base::Fail(other.error());
    direct_generation = *other;
  }
  // With new_address, the direct answer names a fixed address other than the listener's.
  const std::string direct_address = d->faults_.new_address ? "127.0.0.1:1" : d->address_;
  d->direct_config_ = d->offering(direct_address, direct_generation);
  if (d->faults_.session) d->direct_config_.faults = *d->faults_.session;
  if (d->faults_.no_multiplex) {
    auto& caps = d->direct_config_.capabilities;
    caps.erase(std::remove(caps.begin(), caps.end(), session::kCapabilityMultiplex), caps.end());
  }
  auto tls = ServerContext(d->direct_config_);
  if (!tls) return base::Fail(tls.error());
  d->tls_ = *tls;

  // The context must exist before the acceptor starts, since serve passes ctx_ to every Accept.
  std::tie(d->ctx_, d->cancel_) = base::WithCancel(base::Background());
  // No acceptor thread here, so connections to the offered port are refused.
  if (d->faults_.closed_port) {
    (void)d->listener_->Close();
  } else {
    // The raw pointer stays valid because the destructor joins this thread before the object goes.
    d->acceptor_ = std::jthread([raw = d.get()] { raw->serve(); });
  }
  return d;
}

DirectListener::~DirectListener() {
  // Order matters: cancel and close stop Accept, the join ends serve, and Kill unblocks the
  // workers that the clear below joins.
  cancel_();
  (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  Kill();
  std::lock_guard lk(mu_);
  workers_.clear();  // joins
}

Config DirectListener::offering(const std::string& address, const std::string& generation) const {
  Config c = config_;
  // The offer is computed on each call, so every answer's expiry counts from that moment.
  c.direct_offer = [address, generation, lifetime = faults_.lifetime, agent = config_.self.bundle.DeviceInstanceID,
                    admin = config_.admin.DeviceInstanceID]() -> std::optional<transport::directtcp::Offer> {
    return transport::directtcp::Offer{address, agent, admin, unixIn(lifetime), generation};
  };
  return c;
}

Config DirectListener::RelayConfig() const { return offering(address_, generation_); }

void DirectListener::serve() {
  for (;;) {
    auto conn = listener_->Accept(ctx_);
    // Any failed Accept, such as after the destructor closes the listener, ends the loop.
    if (!conn) return;
    connections_++;
    std::shared_ptr<netio::Conn> carrier = *conn;
    std::lock_guard lk(mu_);
    conns_.push_back(carrier);
    if (!faults_.impostor.empty()) {
      // The impostor path never serves TLS and never adds to sessions_.
      workers_.emplace_back([this, socket = *conn] { impersonate(socket); });
      continue;
    }
    workers_.emplace_back([this, carrier] {
      Report r = ServeSession(ctx_, direct_config_, tls_.get(), carrier);
      if (on_session_) on_session_(r);
      sessions_.Add(r);
    });
  }
}

void DirectListener::impersonate(const std::shared_ptr<netio::SocketConn>& conn) const {
  // The Admin's ClientHello, or its first part.
  uint8_t buf[4096];
  // Waits for the first bytes before misbehaving; a failed read ends the worker at once.
  if (!conn->Read(buf)) return;
  if (faults_.impostor == "reset") {
    // No lingering: the close sends a reset rather than the end of the
    // stream.
    const linger abort{1, 0};
    ::setsockopt(conn->NativeHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    (void)conn->Close();
    return;
  }
  if (faults_.impostor == "close") {
    (void)conn->Close();
    return;
  }
  if (faults_.impostor == "garbage") {
    const std::string_view answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)base::WriteFull(*conn, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  // Holds the connection until the Admin or the listener ends it.
  while (conn->Read(buf)) {
  }
}

void DirectListener::Kill() {
  std::vector<std::shared_ptr<netio::Conn>> conns;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and closed outside it, so no Close runs while mu_ is held.
    conns = conns_;
  }
  for (const auto& c : conns) (void)c->Close();
}

}  // namespace brantel::testagent
