// Plain UDP sockets for namespace tests and benchmarks: one bound in the
// namespace of the thread that makes it (see EnterNamespace), and an echo
// server that tells each sender how it was seen, which shows what a NAT
// on the way made of the sender's address and port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace brantel::netns {

using Bytes = std::vector<uint8_t>;

// A literal IPv4 or IPv6 address and a port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Endpoint& e);

class UdpSocket {
 public:
  // Binds to `local` (port 0: any) in the calling thread's namespace, with
  // an 8 MiB receive buffer so that a test's bursts are not dropped there.
  static base::Result<std::unique_ptr<UdpSocket>> Bind(const Endpoint& local);
  // The same, made inside namespace `ns`.
  static base::Result<std::unique_ptr<UdpSocket>> BindIn(const std::string& ns, const Endpoint& local);

  Endpoint Local() const;
  base::Status SendTo(const Endpoint& to, const Bytes& data) const;

  struct Datagram {
    Bytes data;
    Endpoint from;
  };
  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<Datagram> Receive(std::chrono::milliseconds wait) const;

  int Fd() const { return fd_.Get(); }

 private:
  explicit UdpSocket(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Sends one IPv4 UDP datagram from namespace `ns` with any source address
// and port (a raw socket: the source is not checked against the sender's
// own), as an off-path attacker forges a peer's or a server's packets.
base::Status SendForgedUdp4(const std::string& ns, const Endpoint& from, const Endpoint& to, const Bytes& payload);

// The same for many datagrams: one raw socket made inside `ns`.
class ForgedUdp4 {
 public:
  static base::Result<std::unique_ptr<ForgedUdp4>> In(const std::string& ns);
  base::Status Send(const Endpoint& from, const Endpoint& to, const Bytes& payload) const;

 private:
  explicit ForgedUdp4(base::UniqueFd raw) : raw_(std::move(raw)) {}
  base::UniqueFd raw_;
};

// Answers every datagram with the datagram itself followed by the sender's
// address and port as seen here ("\n<address> <port>"), so a STUN header
// in a request stays at the front of its answer. Serves on a thread of its
// own until destroyed.
class UdpEcho {
 public:
  static base::Result<std::unique_ptr<UdpEcho>> Start(const std::string& ns, const Endpoint& local);
  ~UdpEcho();

  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  // Datagrams received so far.
  size_t Received() const { return received_; }

  // The sender's endpoint as an echo saw it, read from its answer.
  static std::optional<Endpoint> SeenBy(const Bytes& answer);

 private:
  UdpEcho() = default;
  void Serve();

  std::unique_ptr<UdpSocket> socket_;
  base::UniqueFd stop_read_, stop_write_;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

}  // namespace brantel::netns
