#include "tests/netns/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "tests/netns/netns.h"

namespace brantel::netns {
namespace {

std::optional<sockaddr_storage> toSockaddr(const Endpoint& e, socklen_t& len) {
  sockaddr_storage ss{};
  if (e.address.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    if (inet_pton(AF_INET6, e.address.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(e.port);
    if (inet_pton(AF_INET, e.address.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    len = sizeof *s4;
  }
  return ss;
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
    return {text, ntohs(s6->sin6_port)};
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
  return {text, ntohs(s4->sin_port)};
}

std::string shown(const Endpoint& e) { return e.address + " port " + std::to_string(e.port); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const Endpoint& e) { return os << shown(e); }

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const Endpoint& local) {
  socklen_t len = 0;
  auto ss = toSockaddr(local, len);
  if (!ss) return base::Fail("not an IP address: " + local.address);
  base::UniqueFd fd(socket(ss->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, "udp socket"));
  int size = 8 << 20;
  (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&*ss), len) != 0)
    return base::Fail(base::ErrnoError(errno, "bind " + shown(local)));
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(fd)));
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::BindIn(const std::string& ns, const Endpoint& local) {
  auto made = InNamespace(ns, [&] { return Bind(local); });
  if (!made) return base::Fail(made.error());
  return std::move(*made);
}

Endpoint UdpSocket::Local() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return fromSockaddr(ss);
}

base::Status UdpSocket::SendTo(const Endpoint& to, const Bytes& data) const {
  socklen_t len = 0;
  auto ss = toSockaddr(to, len);
  if (!ss) return base::Fail("not an IP address: " + to.address);
  if (sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&*ss), len) !=
      static_cast<ssize_t>(data.size()))
    return base::Fail(base::ErrnoError(errno, "send to " + shown(to)));
  return base::Ok();
}

std::optional<UdpSocket::Datagram> UdpSocket::Receive(std::chrono::milliseconds wait) const {
  pollfd p{fd_.Get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  Datagram d;
  d.data.resize(65536);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = recvfrom(fd_.Get(), d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<size_t>(n));
  d.from = fromSockaddr(ss);
  return d;
}

base::Result<std::unique_ptr<ForgedUdp4>> ForgedUdp4::In(const std::string& ns) {
  auto raw = InNamespace(ns, [] { return base::UniqueFd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)); });
  if (!raw) return base::Fail(raw.error());
  if (!raw->Valid()) return base::Fail(base::ErrnoError(errno, "raw socket"));
  return std::unique_ptr<ForgedUdp4>(new ForgedUdp4(std::move(*raw)));
}

base::Status ForgedUdp4::Send(const Endpoint& from, const Endpoint& to, const Bytes& payload) const {
  in_addr src{}, dst{};
  if (inet_pton(AF_INET, from.address.c_str(), &src) != 1 || inet_pton(AF_INET, to.address.c_str(), &dst) != 1)
    return base::Fail("forged datagrams need IPv4 addresses");
  if (payload.size() > 65507) return base::Fail("forged datagram too long");
  // IPv4 header (the kernel fills in the identification and the checksum
  // of a raw packet), then UDP with no checksum, which IPv4 allows.
  const size_t total = 28 + payload.size();
  Bytes packet(total, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(total >> 8);
  packet[3] = static_cast<uint8_t>(total);
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  std::memcpy(&packet[12], &src, 4);
  std::memcpy(&packet[16], &dst, 4);
  const size_t udp = total - 20;
  packet[20] = static_cast<uint8_t>(from.port >> 8);
  packet[21] = static_cast<uint8_t>(from.port);
  packet[22] = static_cast<uint8_t>(to.port >> 8);
  packet[23] = static_cast<uint8_t>(to.port);
  packet[24] = static_cast<uint8_t>(udp >> 8);
  packet[25] = static_cast<uint8_t>(udp);
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = dst;
  if (sendto(raw_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) !=
      static_cast<ssize_t>(packet.size()))
    return base::Fail(base::ErrnoError(errno, "send forged datagram to " + shown(to)));
  return base::Ok();
}

base::Status SendForgedUdp4(const std::string& ns, const Endpoint& from, const Endpoint& to, const Bytes& payload) {
  auto sender = ForgedUdp4::In(ns);
  if (!sender) return base::Fail(sender.error());
  return (*sender)->Send(from, to, payload);
}

base::Result<std::unique_ptr<UdpEcho>> UdpEcho::Start(const std::string& ns, const Endpoint& local) {
  auto socket = UdpSocket::BindIn(ns, local);
  if (!socket) return base::Fail(socket.error());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe2"));
  std::unique_ptr<UdpEcho> e(new UdpEcho());
  e->socket_ = std::move(*socket);
  e->stop_read_.Reset(fds[0]);
  e->stop_write_.Reset(fds[1]);
  e->thread_ = std::thread([raw = e.get()] { raw->Serve(); });
  return e;
}

UdpEcho::~UdpEcho() {
  stop_write_.Reset();  // wakes Serve
  thread_.join();
}

void UdpEcho::Serve() {
  for (;;) {
    pollfd p[2] = {{socket_->Fd(), POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    auto d = socket_->Receive(std::chrono::milliseconds(0));
    if (!d) continue;
    ++received_;
    std::string seen = "\n" + d->from.address + " " + std::to_string(d->from.port);
    d->data.insert(d->data.end(), seen.begin(), seen.end());
    (void)socket_->SendTo(d->from, d->data);
  }
}

std::optional<Endpoint> UdpEcho::SeenBy(const Bytes& answer) {
  std::string text(answer.begin(), answer.end());
  auto nl = text.rfind('\n');
  auto sp = text.rfind(' ');
  if (nl == std::string::npos || sp == std::string::npos || sp < nl) return std::nullopt;
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + sp + 1, &end, 10);
  if (*end != '\0' || port > 65535) return std::nullopt;
  return Endpoint{text.substr(nl + 1, sp - nl - 1), static_cast<uint16_t>(port)};
}

}  // namespace brantel::netns
