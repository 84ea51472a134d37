// A TCP server on loopback for tests: each accepted connection is served
// by a function on a thread of its own and closed after it; the server
// counts what it accepted so that tests can wait for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/netio/conn.h"
#include "internal/netio/socket.h"

namespace brantel::testpeers {

class TCPServer {
 public:
  // Listens on 127.0.0.1 (a free port); throws when it cannot.
  explicit TCPServer(std::function<void(netio::Conn&)> serve);
  // Stops accepting and waits for the connections being served.
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  std::string Address() const { return listener_->Addr().String(); }
  int Accepted() const;
  // False when fewer than `n` connections were accepted within `timeout`.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::function<void(netio::Conn&)> serve_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // the acceptor's own
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
};

// Reads until the client half-closes, then answers "echo: " and all it read.
void EchoAfterHalfClose(netio::Conn& c);

}  // namespace brantel::testpeers
