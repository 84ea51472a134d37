// TCP and Unix-domain stream connections and listeners.
//
// Descriptors are non-blocking and close-on-exec; blocking is done with
// poll() on the socket and on one eventfd per direction, which a deadline
// change or Close from another thread signals. TCP connections have
// TCP_NODELAY set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/netio/conn.h"

namespace brantel::netio {

class SocketConn final : public Conn, public CloseWriter {
 public:
  // Takes ownership of a connected stream socket (closed on failure too).
  // `network` is "tcp" or "unix".
  static Result<std::shared_ptr<SocketConn>> Adopt(int fd, std::string network);
  // The same with the addresses to report given instead of read from the
  // socket (a Unix socket's bound name can differ from the name it is
  // reached by).
  static Result<std::shared_ptr<SocketConn>> Adopt(int fd, std::string network, std::optional<Addr> local,
                                                   std::optional<Addr> remote);
  ~SocketConn() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  // The descriptor, for socket options and peer credentials. Only valid
  // while the connection is open; do not read, write or close it.
  int NativeHandle() const { return fd_; }

  struct Private;
  SocketConn(Private, int fd, int read_wake, int write_wake, Addr local, Addr remote);

 private:
  enum class Dir { kRead, kWrite };
  class Use;
  Result<size_t> Transfer(Dir dir, std::span<uint8_t> buf);
  Status SetDeadlineFor(Dir dir, TimePoint t);
  void CloseDescriptorsLocked();

  const int fd_;
  const int read_wake_;
  const int write_wake_;
  const Addr local_;
  const Addr remote_;

  std::mutex read_mu_;   // one reader at a time
  bool read_drained_ = false;  // the last read emptied the socket (under read_mu_)
  std::mutex write_mu_;  // one writer at a time
  std::mutex mu_;        // guards the fields below
  bool closed_ = false;
  bool fds_closed_ = false;
  int users_ = 0;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
};

// "host:port" with brackets around IPv6 literals; and its inverse, which
// refuses a missing port ("missing port in address").
std::string JoinHostPort(std::string_view host, uint16_t port);
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// Connects to "host:port". Name resolution and the connection attempt are
// bound to the context; when it ends, the failure is the context's error
// (wrapped as "dial tcp <address>: ..."). Each resolved address is tried in
// turn; refusals read "dial tcp 127.0.0.1:1: connect: connection refused".
Result<std::shared_ptr<SocketConn>> DialTCP(const base::Context& ctx, std::string_view address);
// Connects to the Unix-domain stream socket at `path`, bound to the context.
Result<std::shared_ptr<SocketConn>> DialUnix(const base::Context& ctx, std::string_view path);
// Two connected Unix-domain stream connections.
Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> SocketPair();

class Listener {
 public:
  // Listens on "host:port"; port 0 picks a free port (see Addr()).
  static Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);
  // Listens on a new Unix-domain socket file at `path` (refused if it
  // exists). With a non-zero `mode` the file gets exactly that mode before
  // the socket listens, so it is never reachable with wider permissions
  // ("listen unix PATH: chmod: ..." when that fails). Close removes the
  // file, but only while it is still the one bound here (same device and
  // inode): a file another process put in its place stays.
  static Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path, unsigned mode = 0);
  ~Listener();

  // Waits for the next connection. Close from another thread wakes it with
  // ErrClosed(); with a context, its end wakes it with the context's error.
  Result<std::shared_ptr<SocketConn>> Accept();
  Result<std::shared_ptr<SocketConn>> Accept(const base::Context& ctx);
  Status Close();
  const netio::Addr& Addr() const { return addr_; }
  // The listening descriptor (for options); valid while open.
  int NativeHandle() const { return fd_; }

  struct Private;
  Listener(Private, int fd, int wake, netio::Addr addr, std::string unlink_path);

 private:
  Result<std::shared_ptr<SocketConn>> AcceptWith(const base::Context* ctx);
  void CloseDescriptorsLocked();

  const int fd_;
  const int wake_;
  const netio::Addr addr_;
  const std::string unlink_path_;
  // Identity of the bound socket file, for Close's removal.
  dev_t unlink_dev_ = 0;
  ino_t unlink_ino_ = 0;
  std::mutex accept_mu_;
  std::mutex mu_;
  bool closed_ = false;
  bool fds_closed_ = false;
  int users_ = 0;
};

}  // namespace brantel::netio
