// The local side of the peer-to-peer path: which local IP addresses get a
// UDP socket, on which port of 8501..8599, pinned to the interface that
// owns the address, and the socket set handed to the ICE agent.
//
// Everything runs on the calling thread. The network stack is an interface
// so that tests can give the address choice a substitute one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/interfaces.h"
#include "internal/transport/ice/addr.h"
#include "internal/transport/ice/options.h"
#include "internal/transport/ice/path.h"

namespace brantel::transport::icequic {

class mappingHistory;

// At most this many local sockets per path attempt, and in versions 2 and 3
// at most kSocketsPerFamilyFirstPass of one family before the others had
// their turn.
inline constexpr size_t kMaxLocalSockets = 4;
inline constexpr size_t kSocketsPerFamilyFirstPass = 2;

// The network stack the sockets are opened on.
class Network {
 public:
  virtual ~Network() = default;
  // The interfaces with their addresses and indexes.
  virtual Result<std::vector<platform::Interface>> Interfaces() = 0;
  // A UDP socket on `local` ("udp4" or "udp6"). Operating-system failures
  // keep their errno (EADDRINUSE for a taken port).
  virtual Result<std::shared_ptr<UDPPath>> ListenUDP(std::string_view network, const AddrPort& local) = 0;
  // The local address the stack would send from to `remote` over UDP and
  // IPv4 (a connected socket's name; nothing is sent).
  virtual Result<Addr> RouteAddress(const AddrPort& remote) = 0;
};

// The operating system's stack with the interface list as it was when the
// object was made; its ListenUDP pins every socket to the interface that
// owns its address.
class interfaceNetwork final : public Network {
 public:
  explicit interfaceNetwork(std::vector<platform::Interface> snapshot) : snapshot_(std::move(snapshot)) {}

  Result<std::vector<platform::Interface>> Interfaces() override { return snapshot_; }
  // Errors: "ICE UDP address does not match socket family", those of
  // interfaceIndex, the socket's own ("listen udp ADDR: ..."), and
  // "bind ICE UDP interface: %w".
  Result<std::shared_ptr<UDPPath>> ListenUDP(std::string_view network, const AddrPort& local) override;
  Result<Addr> RouteAddress(const AddrPort& remote) override;

  // The index of the one interface of the snapshot that holds `local`.
  // Errors: "ICE UDP requires an explicit unscoped local IP address",
  // "ICE local address belongs to multiple interfaces", "ICE local address
  // has no interface".
  Result<unsigned> interfaceIndex(const Addr& local) const;

 private:
  std::vector<platform::Interface> snapshot_;
};

// The sockets of one path attempt.
struct candidateSockets {
  // Every opened socket, in the order of their addresses; the ICE agent
  // gathers its host candidates on them.
  std::vector<std::shared_ptr<UDPPath>> host;
  // The socket for server-reflexive gathering: the first IPv4 socket, or
  // the first socket when there is none of IPv4.
  std::shared_ptr<UDPPath> primary;
  bool primaryIPv4 = false;
  // The stack the sockets were opened on.
  std::shared_ptr<Network> network;
  // The server-reflexive mappings observed on these sockets.
  std::shared_ptr<mappingHistory> recent;

  // Closes every socket. Idempotent.
  void Close();
};

// Opens the socket set: the options' testNetwork or platformNetwork(), its
// candidateAddresses, one socket per address (an address whose socket
// fails is skipped), while ctx has not ended. Errors: those of the network
// and of candidateAddresses, "no bounded local ICE socket available", and
// ctx's error when it ended (with every socket closed). Callers wrap them
// in ErrPathUnavailable.
Result<candidateSockets> newCandidateSockets(const base::Context& ctx, const std::vector<STUNURI>& stun,
                                             const Options& options);

}  // namespace brantel::transport::icequic
