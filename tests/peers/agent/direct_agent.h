// The test Agent's direct TCP listener on loopback: it serves sessions like
// the relay road does and is offered in answer to the path question, with
// switches for the ways a listener can betray or fail the Admin.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/netio/socket.h"
#include "tests/peers/agent/agent.h"

namespace brantel::testagent {

// What the listener and its offers do wrong on purpose. The defaults are a
// correct listener whose offers are valid for 60 s from each answer.
struct DirectFaults {
  // The answer on the direct path names another generation or address
  // than the relay road's offer.
  bool new_generation = false;
  bool new_address = false;
  // The direct path announces no multiplexing (and serves no logical
  // streams).
  bool no_multiplex = false;
  // Offers expire this long after each answer.
  std::chrono::seconds lifetime{60};
  // Offer a port on which nobody listens (the listener is closed at once).
  bool closed_port = false;
  // Offer this address instead of the listener's (an off-link one).
  std::string address{};
  // Session faults of the direct path only (another certificate, silence).
  std::optional<Faults> session{};
  // The offered listener is no Agent at all: once a connection's first
  // bytes are in, it resets the connection ("reset"), ends it ("close"),
  // holds it in silence ("stall") or answers with bytes that are not TLS
  // ("garbage"). Empty: it serves sessions.
  std::string impostor{};
};

class DirectListener {
 public:
  // Listens on `listen` (a loopback address) and serves sessions of
  // `config` (with `faults` applied on the direct path) until destroyed;
  // `on_session`, when set, also hears each session as it ends.
  static Result<std::unique_ptr<DirectListener>> Start(const Config& config, DirectFaults faults = {},
                                                       const std::string& listen = "127.0.0.1:0",
                                                       std::function<void(const Report&)> on_session = {});
  ~DirectListener();
  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;

  // `config` with this listener's offer in its answers: what the Agent on
  // the relay road serves.
  Config RelayConfig() const;
  // The address and generation the relay road offers.
  const std::string& Address() const { return address_; }
  const std::string& Generation() const { return generation_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Sessions on the direct path as they ended.
  const ReportLog& sessions() const { return sessions_; }
  // Breaks every direct connection accepted so far (as a dying link would).
  void Kill();

 private:
  DirectListener() = default;
  Config offering(const std::string& address, const std::string& generation) const;
  void serve();
  void impersonate(const std::shared_ptr<netio::SocketConn>& conn) const;

  Config config_;
  DirectFaults faults_;
  std::string address_;
  std::string generation_;
  Config direct_config_;
  std::shared_ptr<SSL_CTX> tls_;
  std::unique_ptr<netio::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> connections_{0};
  ReportLog sessions_;
  std::function<void(const Report&)> on_session_;
  std::mutex mu_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace brantel::testagent
