/*
 * Runs a loopback TCP server whose acceptor thread hands each accepted connection to the serve
 * function on a worker thread of its own. Each accept is counted under mu_, and WaitAccepted
 * waiters are woken through cv_. The destructor closes the listener to end the accept loop, then
 * joins every thread.
 */
#include "tests/peers/tcp/server.h"

#include <cstdint>
#include <span>
#include <stdexcept>

#include "internal/base/io.h"

namespace brantel::testpeers {

TCPServer::TCPServer(std::function<void(netio::Conn&)> serve) : serve_(std::move(serve)) {
  auto l = netio::Listener::ListenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error("test TCP server: " + l.error().Text());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->Accept();
      // Any Accept error ends the loop, and closing the listener in the destructor is how this
      // thread is stopped.
      if (!conn) return;
      {
        std::lock_guard lk(mu_);
        ++accepted_;
      }
      cv_.notify_all();
      // Only this thread appends to workers_, and the destructor joins acceptor_ before reading
      // the vector, so the vector needs no lock.
      workers_.emplace_back([this, c = *conn] {
        serve_(*c);
        (void)c->Close();
      });
    }
  });
}

TCPServer::~TCPServer() {
  (void)listener_->Close();
  acceptor_.join();
  for (auto& w : workers_) w.join();
}

int TCPServer::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

bool TCPServer::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
}

void EchoAfterHalfClose(netio::Conn& c) {
  std::string got = "echo: ";
  uint8_t buf[4096];
  while (auto n = c.Read(buf)) got.append(reinterpret_cast<const char*>(buf), *n);
  (void)base::WriteFull(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
}

}  // namespace brantel::testpeers
