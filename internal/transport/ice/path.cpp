#include "internal/transport/ice/path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {

struct UDPPath::Private {};

const Error& ErrPathUnavailable() {
  static const Error err("ICE UDP path unavailable");
  return err;
}

AddrPort Normalize(const AddrPort& a) {
  if (!a.addr.Is4In6()) return a;
  const auto& b = a.addr.As16();
  return AddrPort{Addr::From4({b[12], b[13], b[14], b[15]}), a.port};
}

std::string AddrPortString(const AddrPort& a) {
  if (a.addr.Is6()) return "[" + a.addr.String() + "]:" + std::to_string(a.port);
  return a.addr.String() + ":" + std::to_string(a.port);
}

bool ToSockaddr(const AddrPort& a, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (a.addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.addr.As16().data() + 12, 4);
    len = sizeof *sin;
    return true;
  }
  if (a.addr.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port);
    std::memcpy(&sin6->sin6_addr, a.addr.As16().data(), 16);
    if (!a.addr.Zone().empty()) sin6->sin6_scope_id = if_nametoindex(a.addr.Zone().c_str());
    len = sizeof *sin6;
    return true;
  }
  return false;
}

AddrPort FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort{Addr::From4(b), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    std::string zone;
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      if (if_indextoname(sin6->sin6_scope_id, name)) zone = name;
    }
    return AddrPort{Addr::From16(b, zone), ntohs(sin6->sin6_port)};
  }
  return AddrPort{};
}

namespace {
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kCoalescedSize = 65536;  // the largest arrival receive offload makes
}  // namespace

Result<std::shared_ptr<UDPPath>> UDPPath::Listen(const AddrPort& local) {
  const std::string op = "listen udp " + AddrPortString(local);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(local, ss, len)) return base::Fail(op + ": invalid address");
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, op));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(base::ErrnoError(errno, op));
  // Room for a whole window of datagrams each way: a burst that overflows
  // the default buffers is lost before QUIC sees it, and QUIC takes the
  // loss for congestion. Best effort: the system may cap it.
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(fd.Get(), SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
#ifdef UDP_GRO
  const int on = 1;
  (void)::setsockopt(fd.Get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
#endif
  len = sizeof ss;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return base::Fail(base::ErrnoError(errno, op));
  AddrPort bound = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return std::make_shared<UDPPath>(Private{}, std::move(fd), bound);
}

UDPPath::UDPPath(Private, base::UniqueFd fd, AddrPort local) : fd_(std::move(fd)), local_(std::move(local)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ = ctx;
  end_ = cancel;
}

UDPPath::~UDPPath() { end_(); }

void UDPPath::SetRemote(std::optional<AddrPort> remote) {
  std::lock_guard lock(mu_);
  remote_ = remote ? std::optional<AddrPort>(Normalize(*remote)) : std::nullopt;
}

void UDPPath::End() { end_(); }

std::optional<AddrPort> UDPPath::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

Result<std::optional<size_t>> UDPPath::ReadFrom(std::span<uint8_t> buf, AddrPort& from) {
  if (closed_) return base::Fail(base::ErrClosed());
  for (;;) {
    if (coalesced_next_ < coalesced_end_) {
      const size_t at = coalesced_next_;
      const size_t n = std::min(coalesced_segment_, coalesced_end_ - at);
      coalesced_next_ += n;
      if (n > buf.size()) continue;  // larger than the reader takes: dropped
      std::memcpy(buf.data(), coalesced_.data() + at, n);
      from = coalesced_from_;
      return std::optional<size_t>(n);
    }
    if (coalesced_.empty()) coalesced_.resize(kCoalescedSize);
    sockaddr_storage ss;
    iovec iov{coalesced_.data(), coalesced_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.Get(), &msg, 0);
    if (n >= 0) {
      if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any QUIC datagram here: dropped
      size_t segment = static_cast<size_t>(n);
#ifdef UDP_GRO
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
#endif
      coalesced_next_ = 0;
      coalesced_end_ = static_cast<size_t>(n);
      coalesced_segment_ = std::max<size_t>(segment, 1);
      coalesced_from_ = Normalize(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen));
      if (n == 0) {  // an empty datagram
        from = coalesced_from_;
        return std::optional<size_t>(0);
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    // An ICMP error reported on the socket (a refused port) concerns an
    // earlier datagram, not this read.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return base::Fail(base::ErrnoError(errno, "read udp"));
  }
}

Status UDPPath::WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) {
  if (closed_) return base::Fail(base::ErrClosed());
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(to, ss, len)) return base::Fail("write udp: invalid address");
  for (;;) {
    ssize_t n = ::sendto(fd_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    // A full send buffer loses this datagram as the network might.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return base::Ok();
    return base::Fail(base::ErrnoError(errno, "write udp"));
  }
}

Status UDPPath::WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) {
#ifdef UDP_SEGMENT
  if (datagrams.size() > segment && segment > 0 && segmentation_.load(std::memory_order_relaxed)) {
    if (closed_) return base::Fail(base::ErrClosed());
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(to, ss, len)) return base::Fail("write udp: invalid address");
    iovec iov{const_cast<uint8_t*>(datagrams.data()), datagrams.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    for (;;) {
      if (::sendmsg(fd_.Get(), &msg, 0) >= 0) return base::Ok();
      if (errno == EINTR) continue;
      // A full send buffer loses the batch as the network might.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return base::Ok();
      break;
    }
    // The route or the system cannot segment (no checksum offload on the
    // way out, an old kernel): one datagram at a time from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)
      return base::Fail(base::ErrnoError(errno, "write udp"));
    segmentation_.store(false, std::memory_order_relaxed);
  }
#endif
  return WriteEach(datagrams, segment, to);
}

void UDPPath::Close() {
  if (closed_.exchange(true)) return;
  end_();
  // Other owners may still hold this path (the agent's thread polls it, a
  // selected path writes through it), and the descriptor goes only with the
  // last of them. Until then the port would stay bound and a poll on the
  // socket asleep. So: wake every poll now (a shut-down socket reads as
  // ended), then swap the socket for the read end of an empty pipe whose
  // write end is closed, which gives the port back at once. The number
  // stays ours until the destructor, so it never names a file opened
  // meanwhile; polls on it see the end, and nothing can be sent from it.
  (void)::shutdown(fd_.Get(), SHUT_RDWR);
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the port goes with the last owner then
  ::close(ended[1]);
  (void)::dup3(ended[0], fd_.Get(), O_CLOEXEC);
  ::close(ended[0]);
}

}  // namespace brantel::transport::icequic
