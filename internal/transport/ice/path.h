// The datagram path under a QUIC connection: the ICE connection of a
// selected candidate pair, or in tests a plain UDP socket.
//
// A path has at most one remote address (the selected peer), a descriptor
// to poll for waiting datagrams, and a context that ends when the path
// does (the selected pair changed, the peer closed). Reading never blocks;
// the QUIC connection's one driver thread polls the descriptor.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/transport/ice/addr.h"

namespace brantel::transport::icequic {

using base::Error;
using base::Result;
using base::Status;

// "ICE UDP path unavailable": wrapped by every failure that means no
// peer-to-peer path exists this time (the caller keeps the relay and tries
// again later).
const Error& ErrPathUnavailable();

class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // Readable (poll) while a datagram may be waiting.
  virtual int Descriptor() const = 0;
  // The next waiting datagram and its source; nullopt when none waits.
  virtual Result<std::optional<size_t>> ReadFrom(std::span<uint8_t> buf, AddrPort& from) = 0;
  // Sends one datagram. Operating-system errors keep their errno.
  virtual Status WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) = 0;
  // Sends consecutive datagrams of `segment` bytes each, the last of them
  // possibly shorter, from one buffer to one address: in one system call
  // where the path can (UDP segmentation offload), else one at a time.
  virtual Status WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) {
    return WriteEach(datagrams, segment, to);
  }
  // True while datagrams that the path has already taken from the system
  // wait to be read: the descriptor does not show them.
  virtual bool Pending() const { return false; }
  // The selected peer; nullopt when the path has none (any more).
  virtual std::optional<AddrPort> Remote() const = 0;
  virtual AddrPort Local() const = 0;
  // Ends when the path ends.
  virtual base::Context Done() const = 0;
  // Ends the path and releases its sockets. Idempotent.
  virtual void Close() = 0;

 protected:
  // WriteSegments as single datagrams through WriteTo.
  Status WriteEach(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) {
    for (size_t at = 0; at < datagrams.size(); at += segment)
      if (auto st = WriteTo(datagrams.subspan(at, std::min(segment, datagrams.size() - at)), to); !st) return st;
    return base::Ok();
  }
};

// A path that hands every call to another one; wrappers derive from it to
// add what their own Close must also end. A wrapper that changes WriteTo
// must make WriteSegments go through it too (WriteEach), or batches would
// pass it by.
class ForwardingPath : public DatagramPath {
 public:
  explicit ForwardingPath(std::shared_ptr<DatagramPath> inner) : inner_(std::move(inner)) {}
  int Descriptor() const override { return inner_->Descriptor(); }
  Result<std::optional<size_t>> ReadFrom(std::span<uint8_t> buf, AddrPort& from) override {
    return inner_->ReadFrom(buf, from);
  }
  Status WriteTo(std::span<const uint8_t> d, const AddrPort& to) override { return inner_->WriteTo(d, to); }
  Status WriteSegments(std::span<const uint8_t> d, size_t segment, const AddrPort& to) override {
    return inner_->WriteSegments(d, segment, to);
  }
  bool Pending() const override { return inner_->Pending(); }
  std::optional<AddrPort> Remote() const override { return inner_->Remote(); }
  AddrPort Local() const override { return inner_->Local(); }
  base::Context Done() const override { return inner_->Done(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<DatagramPath> inner_;
};

// The comparable form of an address: IPv4-mapped IPv6 as IPv4.
AddrPort Normalize(const AddrPort& a);
// "192.0.2.1:443", "[2001:db8::1]:443".
std::string AddrPortString(const AddrPort& a);
// Socket address forms (the zone of a link-local address by interface
// name). False for an invalid address.
bool ToSockaddr(const AddrPort& a, sockaddr_storage& out, socklen_t& len);

// A UDP socket as a path: bound to a local address, with a remote chosen by
// the owner (a fixed peer, or in a server the first sender). Where the
// system offers it, batches leave in one system call (segmentation
// offload) and arrive coalesced (receive offload), split here again into
// the datagrams they were: one reader at a time.
class UDPPath final : public DatagramPath {
 public:
  // Binds "127.0.0.1:0" and the like. Error: "listen udp ADDR: <errno text>".
  static Result<std::shared_ptr<UDPPath>> Listen(const AddrPort& local);
  ~UDPPath() override;

  void SetRemote(std::optional<AddrPort> remote);
  // Ends Done() without closing the socket (the path has ended for its
  // user, as a changed ICE pair does).
  void End();

  int Descriptor() const override { return fd_.Get(); }
  Result<std::optional<size_t>> ReadFrom(std::span<uint8_t> buf, AddrPort& from) override;
  Status WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) override;
  Status WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) override;
  bool Pending() const override { return coalesced_next_ < coalesced_end_; }
  std::optional<AddrPort> Remote() const override;
  AddrPort Local() const override { return local_; }
  base::Context Done() const override { return done_; }
  // Ends I/O at once, whoever else still holds the path: the port is free
  // and every poll on the descriptor wakes when it returns. The descriptor
  // number stays valid (never reused) until the last owner goes.
  void Close() override;

  struct Private;
  UDPPath(Private, base::UniqueFd fd, AddrPort local);

 private:
  base::UniqueFd fd_;
  const AddrPort local_;
  base::Context done_;
  base::CancelFunc end_;
  mutable std::mutex mu_;
  std::optional<AddrPort> remote_;  // under mu_
  std::atomic<bool> closed_ = false;
  std::atomic<bool> segmentation_ = true;  // the system took batches so far
  // The reader's: a coalesced arrival and the part of it not yet read.
  std::vector<uint8_t> coalesced_;
  size_t coalesced_next_ = 0, coalesced_end_ = 0, coalesced_segment_ = 0;
  AddrPort coalesced_from_;
};

}  // namespace brantel::transport::icequic
