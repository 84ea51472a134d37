/*
 * Chooses the local IP addresses of one path attempt and opens one interface-pinned UDP socket on
 * each. newCandidateSockets takes the options' test network or a platformNetwork snapshot, asks
 * candidateAddresses for the ordered, capped address list, then opens each socket with
 * listenCandidateUDPWithPort. That function either uses the fixed port or scans the bounded range
 * from a random start. Every listen goes through Network::ListenUDP; on interfaceNetwork this
 * finds the owning interface in the snapshot and calls bindInterface. The snapshot is read once
 * per set, and the set also gets a fresh mappingHistory for its later discovery rounds.
 */
#include "internal/transport/ice/sockets.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <tuple>

#include "internal/base/fd.h"
#include "internal/transport/ice/internal.h"
#include "internal/transport/ice/prediction.h"

namespace brantel::transport::icequic {
namespace {

// The size of the inclusive local port range; it is the modulus of the random port scan.
constexpr unsigned kPortCount = kMaxLocalPort - kMinLocalPort + 1;

// Normalizes through an AddrPort with port 0 and keeps only the address, so an IPv4-mapped address
// becomes plain IPv4.
Addr Unmap(const Addr& a) { return Normalize(AddrPort{a, 0}).addr; }

// The address of one interface prefix (IPv4-mapped taken as IPv4), or
// nullopt for a prefix that does not read as one.
std::optional<Addr> PrefixAddr(const platform::InterfacePrefix& p) {
  // A prefix length outside the family's range means the entry is not a real address, so it is
  // skipped instead of guessed.
  if (p.bits < 0 || p.bits > (p.is4 ? 32 : 128)) return std::nullopt;
  if (p.is4) return Addr::From4({p.addr[0], p.addr[1], p.addr[2], p.addr[3]});
  return Unmap(Addr::From16(p.addr));
}

}  // namespace

// Scans every prefix of the snapshot, including those of down interfaces. The same address
// appearing twice on one interface is accepted. The same address on two different indexes is an
// error, because the socket could be pinned to only one of them.
Result<unsigned> interfaceNetwork::interfaceIndex(const Addr& local) const {
  if (!local.IsValid() || local.IsUnspecified() || !local.Zone().empty())
    return base::Fail("ICE UDP requires an explicit unscoped local IP address");
  const Addr want = Unmap(local);
  std::optional<unsigned> found;
  for (const platform::Interface& iface : snapshot_) {
    for (const platform::InterfacePrefix& p : iface.prefixes) {
      auto a = PrefixAddr(p);
      if (!a || *a != want) continue;
      if (found && *found != iface.index) return base::Fail("ICE local address belongs to multiple interfaces");
      found = iface.index;
    }
  }
  if (!found) return base::Fail("ICE local address has no interface");
  return *found;
}

Result<std::shared_ptr<UDPPath>> interfaceNetwork::ListenUDP(std::string_view network, const AddrPort& local) {
  // Normalized first, so an IPv4-mapped address counts as IPv4 and is refused for "udp6". Any
  // network name other than "udp4" or "udp6" fails too.
  const AddrPort addr = Normalize(local);
  const bool family_ok = addr.addr.IsValid() && ((network == "udp4" && addr.addr.Is4()) ||
                                                 (network == "udp6" && addr.addr.Is6()));
  if (!family_ok) return base::Fail("ICE UDP address does not match socket family");
  auto index = interfaceIndex(addr.addr);
  if (!index) return base::Fail(index.error());
  auto path = UDPPath::Listen(addr);
  if (!path) return path;
  // A socket that cannot be pinned is closed and not returned, so the caller never gets an
  // unpinned socket.
  if (auto st = bindInterface((*path)->Descriptor(), addr.addr, *index); !st) {
    (*path)->Close();
    return base::Fail(st.error());
  }
  return path;
}

Result<Addr> interfaceNetwork::RouteAddress(const AddrPort& remote) {
  const AddrPort to = Normalize(remote);
  // Only IPv4 destinations are routed; the caller then has no route address to put first.
  if (!to.addr.Is4()) return base::Fail("route address: not an IPv4 address");
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(to, ss, len)) return base::Fail("route address: invalid address");
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, "socket"));
  // Connecting a UDP socket only chooses the route; nothing is sent.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return base::Fail(base::ErrnoError(errno, "connect udp " + AddrPortString(to)));
  // Reset to the full buffer size, because connect left len at the destination's shorter length
  // and getsockname needs room for the result.
  len = sizeof ss;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return base::Fail(base::ErrnoError(errno, "getsockname"));
  return Unmap(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).addr);
}

Result<std::shared_ptr<Network>> platformNetwork() {
  auto list = platform::Interfaces();
  if (!list) return base::Fail(list.error());
  // The interface list is read here once. Every later listen on this network resolves interfaces
  // against that snapshot.
  return std::shared_ptr<Network>(std::make_shared<interfaceNetwork>(*std::move(list)));
}

Status bindInterface(int fd, const Addr& local, unsigned index) {
  const int value = static_cast<int>(index);
#if defined(__APPLE__)
  // On Apple systems the pin option depends on the address family, so the address is unmapped
  // before the family is chosen.
  const bool v4 = Unmap(local).Is4();
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int option = v4 ? IP_BOUND_IF : IPV6_BOUND_IF;
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
    return base::Fail(base::Wrap("bind ICE UDP interface", base::ErrnoError(errno, "setsockopt")));
  return base::Ok();
#elif defined(__linux__)
  // Linux pins by SO_BINDTOIFINDEX for both families. Its IP_BOUND_IF
  // number means something else there (IP_RECVFRAGSIZE) and would be
  // accepted without pinning anything, so the pin is read back.
  (void)local;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0)
    return base::Fail(base::Wrap("bind ICE UDP interface", base::ErrnoError(errno, "setsockopt")));
  int bound = 0;
  socklen_t len = sizeof bound;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len) != 0)
    return base::Fail(base::Wrap("bind ICE UDP interface", base::ErrnoError(errno, "getsockopt")));
  // If the index read back differs from the one set, this is reported as an error, so a socket is
  // never treated as pinned unless the kernel confirms it.
  if (bound != value)
    return base::Fail(base::Wrap("bind ICE UDP interface",
                                 Error("socket is bound to interface " + std::to_string(bound) + ", not " +
                                       std::to_string(value))));
  return base::Ok();
#else
  (void)fd;
  (void)local;
  (void)value;
  return base::Fail(base::Wrap("bind ICE UDP interface", Error("not supported on this system")));
#endif
}

Result<std::vector<Addr>> candidateAddresses(Network& network, const std::vector<STUNURI>& stun,
                                             const Options& options) {
  auto list = network.Interfaces();
  if (!list) return base::Fail(list.error());
  const std::vector<platform::Interface>& interfaces = *list;
  // By interface index, the listed order among equal ones.
  std::vector<size_t> order(interfaces.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(interfaces[a].index, a) < std::tie(interfaces[b].index, b);
  });
  std::vector<Addr> kept;
  for (size_t i : order) {
    const platform::Interface& iface = interfaces[i];
    if (!iface.up) continue;
    for (const platform::InterfacePrefix& p : iface.prefixes) {
      auto a = PrefixAddr(p);
      if (!a) continue;
      // With IncludeLoopback set, only loopback addresses are kept; every other address is
      // dropped.
      if (options.IncludeLoopback && !a->IsLoopback()) continue;
      if (!usableIP(*a, options)) continue;
      if (std::find(kept.begin(), kept.end(), *a) == kept.end()) kept.push_back(*a);
    }
  }
  std::optional<Addr> route;
  if (!stun.empty()) {
    // Only the first configured STUN server is asked. A failed lookup leaves the order unchanged,
    // and so does a route address that is not among the kept ones.
    if (auto r = network.RouteAddress(AddrPort{stun.front().IP, stun.front().Port})) route = Unmap(*r);
  }
  // The route address, the other non-loopback ones, loopback; each group
  // in the order found.
  auto rank = [&](const Addr& a) { return route && a == *route ? 0 : a.IsLoopback() ? 2 : 1; };
  std::vector<Addr> ordered;
  // Three passes, one per rank, keep the found order within each group.
  for (int r = 0; r <= 2; ++r) {
    for (const Addr& a : kept) {
      if (rank(a) == r) ordered.push_back(a);
    }
  }
  std::vector<Addr> out = boundedAddresses(ordered, options);
  if (out.empty()) return base::Fail("no admissible local ICE interface");
  return out;
}

std::vector<Addr> boundedAddresses(const std::vector<Addr>& addresses, const Options& options) {
  // Before version 2 the cap simply takes the first kMaxLocalSockets addresses, whatever their
  // family.
  if (options.version() < 2) {
    return std::vector<Addr>(addresses.begin(), addresses.begin() + std::min(addresses.size(), kMaxLocalSockets));
  }
  std::vector<Addr> out;
  std::vector<bool> taken(addresses.size(), false);
  size_t v4 = 0, other = 0;
  for (size_t i = 0; i < addresses.size() && out.size() < kMaxLocalSockets; ++i) {
    size_t& count = Unmap(addresses[i]).Is4() ? v4 : other;
    if (count >= kSocketsPerFamilyFirstPass) continue;
    ++count;
    taken[i] = true;
    out.push_back(addresses[i]);
  }
  // Second pass: skipped addresses are added in their original order until the cap is reached, so
  // 3fff::3 comes fourth in that example.
  for (size_t i = 0; i < addresses.size() && out.size() < kMaxLocalSockets; ++i) {
    if (!taken[i]) out.push_back(addresses[i]);
  }
  return out;
}

Result<std::shared_ptr<UDPPath>> listenCandidateUDPWithPort(Network& network, const Addr& ip, uint16_t fixed_port) {
  const Addr addr = Unmap(ip);
  const std::string_view net = addr.Is4() ? "udp4" : "udp6";
  // A fixed port is tried once. Its failure, including EADDRINUSE, is returned as it is, without
  // any search.
  if (fixed_port != 0) {
    if (fixed_port < kMinLocalPort || fixed_port > kMaxLocalPort)
      return base::Fail("fixed ICE local UDP port outside bounded range");
    return network.ListenUDP(net, AddrPort{addr, fixed_port});
  }
  uint8_t r[2];
  if (RAND_bytes(r, sizeof r) != 1) return base::Fail("choose ICE local UDP port: secure random source failed");
  // A random start from two secure random bytes. The scan then wraps around the range, so each
  // port is tried once, starting at a different place on each call.
  const unsigned start = ((unsigned(r[0]) << 8) | r[1]) % kPortCount;
  for (unsigned i = 0; i < kPortCount; ++i) {
    const auto port = static_cast<uint16_t>(kMinLocalPort + (start + i) % kPortCount);
    auto path = network.ListenUDP(net, AddrPort{addr, port});
    // Success ends the search, and so does any failure other than EADDRINUSE; only a port that is
    // in use moves on to the next one.
    if (path || base::ErrnoOf(path.error()) != EADDRINUSE) return path;
  }
  return base::Fail("ICE local UDP range " + std::to_string(kMinLocalPort) + "-" + std::to_string(kMaxLocalPort) +
                    " is busy");
}

void candidateSockets::Close() {
  for (const auto& s : host) {
    // Null entries are skipped.
    if (s) s->Close();
  }
  if (primary) primary->Close();
}

Result<candidateSockets> newCandidateSockets(const base::Context& ctx, const std::vector<STUNURI>& stun,
                                             const Options& options) {
  std::shared_ptr<Network> network = options.testNetwork;
  if (!network) {
    auto p = platformNetwork();
    if (!p) return base::Fail(p.error());
    network = *std::move(p);
  }
  auto addresses = candidateAddresses(*network, stun, options);
  if (!addresses) return base::Fail(addresses.error());
  candidateSockets out;
  out.network = network;
  out.recent = std::make_shared<mappingHistory>();
  for (const Addr& a : *addresses) {
    // The context is checked before each socket, so an ended context stops further opens; the
    // sockets already opened are closed below.
    if (ctx.Done()) break;
    auto socket = listenCandidateUDPWithPort(*network, a, options.LocalPort);
    if (!socket) continue;  // this address cannot take part; the others may
    const bool v4 = Unmap(a).Is4();
    // The first socket becomes primary until the first IPv4 socket appears, which then takes over
    // for good.
    if (!out.primary || (v4 && !out.primaryIPv4)) {
      out.primary = *socket;
      out.primaryIPv4 = v4;
    }
    out.host.push_back(*std::move(socket));
  }
  // This check comes before the context check. With no socket opened at all, this error is
  // returned even if ctx has ended.
  if (out.host.empty()) return base::Fail("no bounded local ICE socket available");
  if (auto err = ctx.Err()) {
    out.Close();
    return base::Fail(*err);
  }
  return out;
}

}  // namespace brantel::transport::icequic
