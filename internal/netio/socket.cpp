/*
 * Stream sockets over POSIX descriptors. A SocketConn owns a non-blocking socket plus one eventfd
 * per direction, which Close and deadline changes signal so that a call blocked in WaitReady
 * returns to its loop. Use counts calls in progress, so Close only marks the connection closed and
 * the descriptors are closed when the last caller leaves. Dialing resolves the host (numeric hosts
 * in place, names on a detached getaddrinfo thread bounded by the context) and connects to the
 * addresses in order. Listener follows the same closed-flag and user-count scheme for Accept.
 * ListenUnix stages the socket under a temporary name and records the file's device and inode so
 * that Close unlinks only its own file.
 */
#include "internal/netio/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/defer.h"
#include "internal/netio/wait.h"

namespace brantel::netio {

using base::ErrnoError;
using base::Fail;
using base::Ok;

// Tag types: a constructor that takes one can only be called by code that can name it, which lets
// make_shared and make_unique build objects while construction goes through Adopt and the Listen
// functions.
struct SocketConn::Private {};
struct Listener::Private {};

namespace {

// IPv4 and IPv6 become host:port through JoinHostPort, which brackets IPv6. A Unix socket becomes
// its path, bounded by the returned length, and is empty for an unnamed socket. Any other family
// gives an empty address.
Addr SockaddrToAddr(const sockaddr_storage& ss, socklen_t len, const std::string& network) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return {network, JoinHostPort(host, ntohs(a->sin_port))};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return {network, JoinHostPort(host, ntohs(a->sin6_port))};
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    // The reported length may or may not count the terminating NUL, so strnlen stops at whichever
    // comes first: the NUL or the end of the reported path.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(a->sun_path, strnlen(a->sun_path, std::min(n, sizeof a->sun_path)));
    return {network, path};
  }
  return {network, ""};
}

// An empty address when getsockname fails.
Addr LocalOf(int fd, const std::string& network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {network, ""};
  return SockaddrToAddr(ss, len, network);
}

// An empty address when getpeername fails, for example on a socket that is not connected.
Addr RemoteOf(int fd, const std::string& network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {network, ""};
  return SockaddrToAddr(ss, len, network);
}

// Adds 1 to the eventfd counter, which makes it readable.
void Signal(int efd) {
  uint64_t one = 1;
  // Only fails when the counter would overflow, which still leaves it set.
  (void)!::write(efd, &one, sizeof one);
}

// sa is zero-filled, so the path stays NUL-terminated. That is why a path must leave at least one
// byte of sun_path free; an empty path is refused too.
Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Fail("invalid Unix socket path length");
  memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

}  // namespace

// ---- SocketConn ------------------------------------------------------------

// Counts a call in progress so that Close defers closing the descriptors
// until no thread is inside a system call on them.
class SocketConn::Use {
 public:
  // Enter fails with ErrClosed once Close has run. The destructor undoes only a successful Enter,
  // and the last user to leave after a Close closes the descriptors.
  explicit Use(SocketConn& c) : c_(c) {}
  Status Enter() {
    std::lock_guard lk(c_.mu_);
    if (c_.closed_) return Fail(base::ErrClosed());
    ++c_.users_;
    entered_ = true;
    return Ok();
  }
  ~Use() {
    if (!entered_) return;
    std::lock_guard lk(c_.mu_);
    if (--c_.users_ == 0 && c_.closed_) c_.CloseDescriptorsLocked();
  }

 private:
  SocketConn& c_;
  bool entered_ = false;
};

Result<std::shared_ptr<SocketConn>> SocketConn::Adopt(int fd, std::string network) {
  return Adopt(fd, std::move(network), std::nullopt, std::nullopt);
}

// Takes ownership of fd: every failure closes it. Forces O_NONBLOCK and sets the descriptor flags
// to FD_CLOEXEC. TCP_NODELAY is requested for "tcp", and a failure there is ignored.
Result<std::shared_ptr<SocketConn>> SocketConn::Adopt(int fd, std::string network, std::optional<Addr> local_name,
                                                      std::optional<Addr> remote_name) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError(e, "set socket options"));
  }
  if (network == "tcp") {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int rw = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The second eventfd is not attempted when the first failed, so errno still holds the first
  // failure.
  int ww = rw < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rw < 0 || ww < 0) {
    int e = errno;
    if (rw >= 0) ::close(rw);
    ::close(fd);
    return Fail(ErrnoError(e, "eventfd"));
  }
  // A caller-supplied name takes precedence over what getsockname or getpeername would report.
  Addr local = local_name ? std::move(*local_name) : LocalOf(fd, network);
  Addr remote = remote_name ? std::move(*remote_name) : RemoteOf(fd, network);
  return std::make_shared<SocketConn>(Private{}, fd, rw, ww, std::move(local), std::move(remote));
}

SocketConn::SocketConn(Private, int fd, int read_wake, int write_wake, Addr local, Addr remote)
    : fd_(fd), read_wake_(read_wake), write_wake_(write_wake), local_(std::move(local)), remote_(std::move(remote)) {}

// Closes the descriptors even when Close was never called; CloseDescriptorsLocked does nothing
// when Close or the last Use already did it.
SocketConn::~SocketConn() {
  std::lock_guard lk(mu_);
  CloseDescriptorsLocked();
}

void SocketConn::CloseDescriptorsLocked() {
  // Makes closing happen once, whichever of Close, the last Use or the destructor gets there
  // first.
  if (fds_closed_) return;
  fds_closed_ = true;
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

Result<size_t> SocketConn::Read(std::span<uint8_t> buf) { return Transfer(Dir::kRead, buf); }

Result<size_t> SocketConn::Write(std::span<const uint8_t> buf) {
  // The buffer is only read; Transfer shares one loop for both directions.
  return Transfer(Dir::kWrite, {const_cast<uint8_t*>(buf.data()), buf.size()});
}

Result<size_t> SocketConn::Transfer(Dir dir, std::span<uint8_t> buf) {
  const bool reading = dir == Dir::kRead;
  // One lock per direction: a read and a write can run at the same time, but two reads or two
  // writes cannot.
  std::lock_guard serial(reading ? read_mu_ : write_mu_);
  Use use(*this);
  // The Use is held for the whole call, so a Close during a blocked call only sets closed_ and
  // signals; the descriptors stay open until this call returns.
  if (auto s = use.Enter(); !s) return Fail(s.error());
  const int wake = reading ? read_wake_ : write_wake_;
  size_t done = 0;
  // A read that found less than it asked for emptied the socket: the next
  // one waits for readiness first instead of spending a receive that would
  // only say "not yet" (on a busy stream that is every other receive).
  bool wait_first = reading && read_drained_;
  for (;;) {
    TimePoint deadline;
    {
      // closed_ and the deadline are re-read under mu_ on every pass, so a deadline moved while
      // this call waits takes effect on the next pass.
      std::lock_guard lk(mu_);
      if (closed_) return Fail(base::ErrClosed());
      deadline = reading ? read_deadline_ : write_deadline_;
    }
    // A deadline that has passed fails the call before any I/O, even when data is waiting.
    if (deadline != TimePoint{} && Clock::now() >= deadline) return Fail(base::ErrTimeout());
    // An empty read returns 0 without touching the socket, but only after the closed and deadline
    // checks.
    if (reading && buf.empty()) return 0;
    if (!reading && done == buf.size()) return done;

    if (!wait_first) {
      ssize_t n = reading ? ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)
                          : ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        if (reading) {
          // For example, a 16384-byte buffer that gets 100 bytes marks the socket drained, so the
          // next Read polls before calling recv.
          read_drained_ = static_cast<size_t>(n) < buf.size();
          return static_cast<size_t>(n);
        }
        done += static_cast<size_t>(n);
        // All sent: a deadline that passes now must not turn a finished
        // write into a failure.
        if (done == buf.size()) return done;
        continue;
      }
      // recv returning 0 means the peer shut down its writing side.
      if (n == 0 && reading) return Fail(base::ErrEOF());
      if (n < 0 && errno == EINTR) continue;
      // Only EAGAIN and EWOULDBLOCK fall through to the wait; any other errno ends the call.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(ErrnoError(errno, reading ? "read" : "write"));
    }
    // Only the first pass can skip the transfer attempt.
    wait_first = false;

    // After the wait, control goes round the loop, which re-checks closed_ and the deadline before
    // trying again.
    auto w = WaitReady(fd_, reading ? POLLIN : POLLOUT, wake, deadline);
    if (!w) return Fail(w.error());
  }
}

Status SocketConn::SetDeadlineFor(Dir dir, TimePoint t) {
  std::lock_guard lk(mu_);
  // Fails with ErrClosed after Close.
  if (closed_) return Fail(base::ErrClosed());
  if (dir == Dir::kRead) {
    read_deadline_ = t;
    // Signals that direction's eventfd, which a blocked Transfer passes to WaitReady, so it goes
    // round its loop and picks up the new deadline.
    Signal(read_wake_);
  } else {
    write_deadline_ = t;
    Signal(write_wake_);
  }
  return Ok();
}

Status SocketConn::SetReadDeadline(TimePoint t) { return SetDeadlineFor(Dir::kRead, t); }
Status SocketConn::SetWriteDeadline(TimePoint t) { return SetDeadlineFor(Dir::kWrite, t); }

// A second Close fails with ErrClosed. Both wake descriptors are signalled so that a blocked read
// and a blocked write both go round their loops. The descriptors are closed now only if no call is
// inside.
Status SocketConn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(base::ErrClosed());
  closed_ = true;
  Signal(read_wake_);
  Signal(write_wake_);
  if (users_ == 0) CloseDescriptorsLocked();
  return Ok();
}

// Shuts down only the sending side: the peer reads end of stream, while reads here keep working.
Status SocketConn::CloseWrite() {
  Use use(*this);
  if (auto s = use.Enter(); !s) return s;
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail(ErrnoError(errno, "shutdown"));
  return Ok();
}

// ---- addresses ---------------------------------------------------------------

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // Any colon means an IPv6 literal, which is bracketed: ("::1", 80) becomes "[::1]:80" and
  // ("example", 80) becomes "example:80".
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

// Examples: "[::1]:80" gives ("::1", 80), "host:80" gives ("host", 80) and ":80" gives ("", 80).
// "::1:80" is refused for too many colons and "[::1]" for a missing port. The port must be decimal
// digits only, no higher than 65535, so "", "+1", "80x" and "70000" are refused.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address);
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(quoted + ": missing ']' in address");
    // Whatever lies between the brackets is taken as the host without further checks.
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail(quoted + ": missing port in address");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(quoted + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(quoted + ": too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Fail(quoted + ": invalid port");
  return std::pair<std::string, uint16_t>{std::string(host), static_cast<uint16_t>(value)};
}

// ---- dialing -------------------------------------------------------------------

namespace {

struct Resolved {
  // Parallel vectors: lens[i] is the length of addrs[i].
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

Resolved FromAddrinfo(const addrinfo* list) {
  Resolved r;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Keeps only IPv4 and IPv6 results, in getaddrinfo's order.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    r.addrs.push_back(ss);
    r.lens.push_back(ai->ai_addrlen);
  }
  return r;
}

// getaddrinfo cannot be interrupted, so it runs on its own thread; a context
// that ends first abandons it (the thread finishes on its own).
Result<Resolved> Resolve(const base::Context& ctx, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // A numeric host resolves in place with AI_NUMERICHOST, without any lookup; only hosts that are
  // not numeric literals go to the thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    Resolved r = FromAddrinfo(list);
    freeaddrinfo(list);
    return r;
  }

  // Shared by the caller and the thread, so a thread the caller abandoned still writes into live
  // memory after Resolve has returned.
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    int rc = 0;
    Resolved result;
  };
  auto job = std::make_shared<Job>();
  std::thread([job, host, service] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG keeps only the address families configured on this host.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    Resolved r;
    if (rc == 0) {
      r = FromAddrinfo(list);
      freeaddrinfo(list);
    }
    std::lock_guard lk(job->mu);
    job->rc = rc;
    job->result = std::move(r);
    job->finished = true;
    job->cv.notify_all();
  }).detach();

  // Notifies under job->mu, so the waiter cannot miss the end of the context between checking its
  // predicate and going to sleep.
  auto wake = base::AfterFunc(ctx, [job] {
    std::lock_guard lk(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock lk(job->mu);
  job->cv.wait(lk, [&] { return job->finished || ctx.Done(); });
  // Released before Stop, because the callback itself locks job->mu.
  lk.unlock();
  wake.Stop();
  // The end of the context wins even when the lookup has also finished.
  if (auto e = ctx.Err()) return Fail(*e);
  lk.lock();
  if (job->rc != 0) {
    std::string text = "lookup " + host + ": ";
    text += job->rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(job->rc);
    return Fail(text);
  }
  // The lookup succeeded but returned no IPv4 or IPv6 address.
  if (job->result.addrs.empty()) return Fail("lookup " + host + ": no suitable address");
  return std::move(job->result);
}

// One non-blocking connect, waiting for completion bound to the context.
Result<int> ConnectOne(const base::Context& ctx, int family, const sockaddr* sa, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError(errno, "socket"));
  // Every failure after the socket is created goes through fail, which closes the descriptor.
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  int rc;
  do {
    rc = ::connect(fd, sa, len);
  } while (rc != 0 && errno == EINTR);
  // The connect can complete at once; otherwise EINPROGRESS means it continues in the background.
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return fail(ErrnoError(errno, "connect"));

  auto wake = WakeFd::Make();
  if (!wake) return fail(wake.error());
  // The end of the context signals the WakeFd that WaitReady watches.
  auto stop = base::AfterFunc(ctx, [w = *wake] { w->Signal(); });
  std::optional<Error> err;
  for (;;) {
    if (auto e = ctx.Err()) {
      err = *e;
      break;
    }
    // No deadline here: the context's own end (deadline included) wakes us.
    auto ready = WaitReady(fd, POLLOUT, (*wake)->fd(), TimePoint{});
    if (!ready) {
      err = ready.error();
      break;
    }
    // True means the socket became writable and the connect finished, successfully or not. False
    // goes round again and re-checks the context.
    if (*ready) break;
  }
  stop.Stop();
  if (err) return fail(*err);
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // SO_ERROR holds the outcome of the background connect.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return fail(ErrnoError(errno, "connect"));
  if (soerr != 0) return fail(ErrnoError(soerr, "connect"));
  return fd;
}

}  // namespace

Result<std::shared_ptr<SocketConn>> DialTCP(const base::Context& ctx, std::string_view address) {
  const std::string prefix = "dial tcp " + std::string(address);
  if (auto e = ctx.Err()) return Fail(Wrap(prefix, *e));
  auto hp = SplitHostPort(address);
  // Only "dial tcp" is prepended, because SplitHostPort's text already quotes the address.
  if (!hp) return Fail(Wrap("dial tcp", hp.error()));
  auto resolved = Resolve(ctx, hp->first.empty() ? "127.0.0.1" : hp->first, hp->second);
  if (!resolved) return Fail(Wrap(prefix, base::ContextErrorOr(ctx, resolved.error())));
  std::optional<Error> first;
  for (size_t i = 0; i < resolved->addrs.size(); ++i) {
    const auto& ss = resolved->addrs[i];
    auto fd = ConnectOne(ctx, ss.ss_family, reinterpret_cast<const sockaddr*>(&ss), resolved->lens[i]);
    if (fd) {
      auto c = SocketConn::Adopt(*fd, "tcp");
      if (!c) return Fail(Wrap(prefix, c.error()));
      return c;
    }
    // first is set on the first pass, so it always holds the failure for addrs[0], the address
    // shown below.
    if (!first) first = fd.error();
    if (ctx.Done()) break;
  }
  // Report the address that failed, as resolved ("dial tcp 127.0.0.1:1").
  std::string shown = SockaddrToAddr(resolved->addrs[0], resolved->lens[0], "tcp").address;
  return Fail(Wrap("dial tcp " + shown, base::ContextErrorOr(ctx, *first)));
}

// The remote name is the path as dialed; the local name comes from getsockname, and a client
// socket that was never bound gives an empty one.
Result<std::shared_ptr<SocketConn>> DialUnix(const base::Context& ctx, std::string_view path) {
  const std::string prefix = "dial unix " + std::string(path);
  if (auto e = ctx.Err()) return Fail(Wrap(prefix, *e));
  auto sa = UnixAddress(path);
  if (!sa) return Fail(Wrap(prefix, sa.error()));
  auto fd = ConnectOne(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  if (!fd) return Fail(Wrap(prefix, base::ContextErrorOr(ctx, fd.error())));
  auto c = SocketConn::Adopt(*fd, "unix", std::nullopt, Addr{"unix", std::string(path)});
  if (!c) return Fail(Wrap(prefix, c.error()));
  return c;
}

// If Adopt fails on a it has already closed fds[0], so only fds[1] is closed here. If it fails on
// b it closes fds[1] itself, and a is released with its shared_ptr.
Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return Fail(ErrnoError(errno, "socketpair"));
  auto a = SocketConn::Adopt(fds[0], "unix");
  if (!a) {
    ::close(fds[1]);
    return Fail(a.error());
  }
  auto b = SocketConn::Adopt(fds[1], "unix");
  if (!b) return Fail(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

// ---- listening -------------------------------------------------------------------

Result<std::unique_ptr<Listener>> Listener::ListenTCP(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap("listen tcp", hp.error()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(hp->second);
  int rc = getaddrinfo(hp->first.empty() ? "127.0.0.1" : hp->first.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Fail(prefix + ": " + gai_strerror(rc));
  // Frees the getaddrinfo list on every return.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(prefix, ErrnoError(errno, "socket")));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(prefix, ErrnoError(e, "bind")));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(prefix, ErrnoError(e, "listen")));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(prefix, ErrnoError(e, "eventfd")));
  }
  return std::make_unique<Listener>(Private{}, fd, wake, LocalOf(fd, "tcp"), "");
}

namespace {

// A name beside `file` in the same directory, no longer than needed, for
// staging a socket before it appears under its real name. Empty when even
// that does not fit a Unix socket address.
std::string stagingNameBeside(const std::string& file) {
  // The pid and a process-wide counter, in hex, keep names apart across threads and processes in
  // one directory; "/run/x/sock" from pid 0x1a2b with counter 0 gives "/run/x/.#1a2b.0".
  static std::atomic<unsigned> counter{0};
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  char name[32];
  std::snprintf(name, sizeof name, ".#%x.%x", static_cast<unsigned>(::getpid()), counter++);
  std::string staged = dir + name;
  // The name and its NUL must fit in sun_path; otherwise the empty result makes the caller bind in
  // place.
  if (staged.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return staged;
}

}  // namespace

// A mode of 0 skips chmod, leaving the mode the umask gives.
Result<std::unique_ptr<Listener>> Listener::ListenUnix(std::string_view path, unsigned mode) {
  const std::string prefix = "listen unix " + std::string(path);
  auto sa = UnixAddress(path);
  if (!sa) return Fail(Wrap(prefix, sa.error()));
  const std::string file(path);
  // The socket is bound, given its mode and listening under a staging name
  // first and only then linked into place (link refuses an existing name,
  // as bind does). Whoever finds the file therefore finds a socket that
  // accepts: a launcher probing a broker that is just starting must not
  // take it for a stale file. Without room for a staging name the socket
  // is bound in place, and the mode is still set before it listens.
  const std::string staged = stagingNameBeside(file);
  const std::string& bound_name = staged.empty() ? file : staged;
  auto bound_sa = UnixAddress(bound_name);
  if (!bound_sa) return Fail(Wrap(prefix, bound_sa.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(prefix, ErrnoError(errno, "socket")));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*bound_sa), sizeof *bound_sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(prefix, ErrnoError(e, "bind")));
  }
  // Closes the socket and unlinks the name given: the staged name before the link and the real
  // path after it.
  auto fail = [&](int e, const char* what, const std::string& remove) -> Result<std::unique_ptr<Listener>> {
    ::close(fd);
    ::unlink(remove.c_str());
    return Fail(Wrap(prefix, ErrnoError(e, what)));
  };
  if (mode != 0 && ::chmod(bound_name.c_str(), static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod", bound_name);
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno, "listen", bound_name);
  if (!staged.empty()) {
    if (::link(staged.c_str(), file.c_str()) != 0) {
      const int e = errno;
      // The name is taken: the same failure a bind in place would give.
      if (e == EEXIST) return fail(EADDRINUSE, "bind", staged);
      return fail(e, "link", staged);
    }
    ::unlink(staged.c_str());
  }
  struct stat bound {};
  // Records the device and inode of whatever the path now names, for Close to compare with.
  if (::lstat(file.c_str(), &bound) != 0) return fail(errno, "lstat", file);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno, "eventfd", file);
  auto l = std::make_unique<Listener>(Private{}, fd, wake, netio::Addr{"unix", file}, file);
  // Close unlinks the path only while it still names this inode, so a socket file that has since
  // been replaced is left in place.
  l->unlink_dev_ = bound.st_dev;
  l->unlink_ino_ = bound.st_ino;
  return l;
}

Listener::Listener(Private, int fd, int wake, netio::Addr addr, std::string unlink_path)
    : fd_(fd), wake_(wake), addr_(std::move(addr)), unlink_path_(std::move(unlink_path)) {}

// Close is called first, for the unlink and the wake, and its ErrClosed is ignored if it already
// ran. The descriptors are then closed whatever users_ says.
Listener::~Listener() {
  (void)Close();
  std::lock_guard lk(mu_);
  CloseDescriptorsLocked();
}

void Listener::CloseDescriptorsLocked() {
  if (fds_closed_) return;
  fds_closed_ = true;
  ::close(fd_);
  ::close(wake_);
}

// Mirrors SocketConn::Close: a second call fails with ErrClosed, and the descriptors close now
// only if no Accept is inside.
Status Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(base::ErrClosed());
  closed_ = true;
  if (!unlink_path_.empty()) {
    struct stat now {};
    if (::lstat(unlink_path_.c_str(), &now) == 0 && now.st_dev == unlink_dev_ && now.st_ino == unlink_ino_)
      ::unlink(unlink_path_.c_str());
  }
  Signal(wake_);
  if (users_ == 0) CloseDescriptorsLocked();
  return Ok();
}

Result<std::shared_ptr<SocketConn>> Listener::Accept() { return AcceptWith(nullptr); }
Result<std::shared_ptr<SocketConn>> Listener::Accept(const base::Context& ctx) { return AcceptWith(&ctx); }

// accept_mu_ lets one Accept run at a time. users_ is counted as Use does for connections. A null
// ctx means the call ends only on a connection, Close or an error.
Result<std::shared_ptr<SocketConn>> Listener::AcceptWith(const base::Context* ctx) {
  std::lock_guard serial(accept_mu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(base::ErrClosed());
    ++users_;
  }
  struct Leave {
    Listener& l;
    ~Leave() {
      std::lock_guard lk(l.mu_);
      if (--l.users_ == 0 && l.closed_) l.CloseDescriptorsLocked();
    }
  } leave{*this};
  // A context's end signals a wake descriptor of this call only, which
  // the callback keeps alive for as long as it may run.
  std::shared_ptr<WakeFd> ctx_wake;
  base::AfterFuncHandle stop;
  if (ctx) {
    auto w = WakeFd::Make();
    if (!w) return Fail(w.error());
    ctx_wake = *w;
    stop = base::AfterFunc(*ctx, [w = ctx_wake] { w->Signal(); });
  }
  // Stops the context callback on every return path. It is destroyed before stop and ctx_wake.
  base::Defer stop_guard([&stop] { stop.Stop(); });
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(base::ErrClosed());
    }
    if (ctx)
      if (auto e = ctx->Err()) return Fail(*e);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // For Unix listeners the local name is the listener's own address; the remote name comes
      // from getpeername, which is empty for an unbound client.
      if (addr_.network == "unix") return SocketConn::Adopt(fd, addr_.network, addr_, std::nullopt);
      return SocketConn::Adopt(fd, addr_.network);
    }
    // EINTR and ECONNABORTED (a connection gone before it was accepted) only retry.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError(errno, "accept"));
    // Waits on the listening socket, the wake descriptor Close signals and, with a context, the
    // per-call wake descriptor. There is no deadline.
    auto w = ctx_wake ? WaitReady(fd_, POLLIN, {wake_, ctx_wake->fd()}, TimePoint{})
                      : WaitReady(fd_, POLLIN, wake_, TimePoint{});
    if (!w) return Fail(w.error());
  }
}

}  // namespace brantel::netio
