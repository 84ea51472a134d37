// A connection handed to an operation by the broker road or the session
// pool: every call passes through to the wrapped connection; Close closes it
// and then, exactly once over all calls and threads, stops the context
// watcher and runs the release function (the pool frees the stream's slot
// there; on the broker road it does nothing).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/netio/conn.h"

namespace brantel::admincore {

using base::Result;
using base::Status;

class releasedConn final : public netio::Conn {
 public:
  // `release` may be empty.
  releasedConn(std::shared_ptr<netio::Conn> wrapped, std::function<void()> release);
  // A session dropped without Close is closed here, so its slot is still
  // freed (a pooled parent would otherwise count the stream for ever).
  ~releasedConn() override;

  // Stores the stop function of the watcher that closes this connection when
  // the request ends. Returns false (and stores nothing) when Close already
  // ran: the caller then stops the watcher itself.
  bool setStop(std::function<bool()> stop);

  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Status Close() override;
  Status SetDeadline(netio::TimePoint t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(netio::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(netio::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The wrapped connection's facets (half-close, TLS state, scope).
  void* Facet(const std::type_info& type) override;

  const std::shared_ptr<netio::Conn>& wrapped() const { return conn_; }

 private:
  std::shared_ptr<netio::Conn> conn_;
  std::mutex mu_;
  bool done_ = false;
  std::function<void()> release_;
  std::function<bool()> stop_;
};

// Wraps `conn` and closes the wrapper when `ctx` ends (until it is closed).
// The watcher's stop is stored before the function returns, so a context
// that ends at once still closes the connection exactly once.
std::shared_ptr<releasedConn> releaseOnDone(const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
                                            std::function<void()> release);

}  // namespace brantel::admincore
