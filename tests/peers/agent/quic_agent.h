// The test Agent's QUIC server: the Agent's TLS profile (and its faults)
// through the same bridge as the Admin's QUIC path connection, on a UDP
// socket on loopback. It serves one client at a time: the first sender of a
// connection is its peer; the session then runs as on any Agent connection
// (hello, proofs, stream), and the server records what the client's first
// flight asked for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/transport/quic/quic.h"
#include "tests/peers/agent/agent.h"

namespace brantel::testagent {

struct QuicFaults {
  bool drop_all = false;  // read every datagram and answer none
};

class QuicAgent {
 public:
  // Listens on 127.0.0.1 (a free port) and serves until destroyed.
  static Result<std::unique_ptr<QuicAgent>> Start(Config config, std::string scope, int offer_version,
                                                  QuicFaults faults = {});
  ~QuicAgent();

  transport::icequic::AddrPort Addr() const { return udp_->Local(); }
  // The sessions served (and the handshakes refused, with their error).
  std::vector<Report> Reports() const;
  // Each client's transport parameters and first datagram size.
  std::vector<transport::icequic::PeerRecord> Peers() const;
  // Datagrams read and dropped by the drop_all fault.
  uint64_t Dropped() const { return dropped_->load(); }

  struct Private;
  QuicAgent(Private, Config config, std::string scope, int offer_version, QuicFaults faults,
            std::shared_ptr<transport::icequic::UDPPath> udp, std::shared_ptr<SSL_CTX> tls);

 private:
  void Serve();

  Config config_;
  std::string scope_;
  int offer_version_;
  QuicFaults faults_;
  std::shared_ptr<transport::icequic::UDPPath> udp_;
  std::shared_ptr<SSL_CTX> tls_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<transport::icequic::PeerRecord> peers_;
  std::jthread thread_;
};

}  // namespace brantel::testagent
