// Network namespaces for tests of the peer-to-peer path: topologies made by
// topology.sh (one link, or two sites behind NAT routers with an "internet"
// between them), programs run inside a namespace, a thread moved into one,
// and coturn as the STUN server. Root only: every test starts with
// BRANTEL_REQUIRE_NETNS(), which skips it, saying why, where namespaces
// cannot be made.
//
// Destruction order matters: a process left inside a namespace keeps it
// alive after its name is gone, so declare the Topology before (destroyed
// after) the processes and sockets that live in it.
//
// A peer in another namespace, in process or as a program:
//   auto topo = netns::Topology::Up({.kind = netns::Kind::Nat,
//                                    .natAgent = netns::NatMode::Symmetric});
//   auto stun = netns::StunServer::Start((*topo)->Namespace("internet"), netns::addr::kInternet4);
//   {
//     auto in = netns::EnterNamespace::Into((*topo)->Namespace("agent"));
//     ... open the Agent's sockets, start its threads ...
//   }
//   auto broker = platform::Process::Start(netns::InNamespace((*topo)->Namespace("admin"), command));
// A thread started while its parent is inside a namespace stays there for
// its whole life, wherever the parent goes afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/process.h"

// Skips the current GoogleTest test when namespaces cannot be made here.
#define BRANTEL_REQUIRE_NETNS()                                   \
  do {                                                            \
    if (auto brantel_netns_why = ::brantel::netns::Unavailable()) \
      GTEST_SKIP() << *brantel_netns_why;                         \
  } while (0)

namespace brantel::netns {

// Why network namespaces cannot be made by this process (not root, no ip,
// namespaces refused), or nullopt when they can. Probed once per process.
std::optional<std::string> Unavailable();

// The addresses topology.sh gives (documentation ranges, and private ones
// for Kind::Private).
namespace addr {
// Kind::Link: the Admin and the Agent on one link.
inline constexpr char kLinkAdmin4[] = "198.51.100.1";
inline constexpr char kLinkAgent4[] = "198.51.100.2";
inline constexpr char kLinkAdmin6[] = "3fff:0:0:1::1";
inline constexpr char kLinkAgent6[] = "3fff:0:0:1::2";
// Kind::Nat and Kind::IPv6: each host behind its NAT router.
inline constexpr char kAdminSite4[] = "198.51.100.2";
inline constexpr char kAgentSite4[] = "192.0.2.2";
inline constexpr char kNatAdminPublic4[] = "203.0.113.10";
inline constexpr char kNatAgentPublic4[] = "203.0.113.20";
// Kind::Private: the sites are private LANs behind the same public
// addresses; a second device ("agent2") sits behind the Agent's NAT.
inline constexpr char kPrivateAdmin4[] = "192.168.1.2";
inline constexpr char kPrivateAgent4[] = "10.0.0.2";
inline constexpr char kPrivateAgent2_4[] = "10.0.1.2";
// Kind::Link with TopologyOptions::relayDelay: the relay namespace.
inline constexpr char kRelay4[] = "203.0.113.1";
// The internet namespace: the STUN server's address and a second one.
inline constexpr char kInternet4[] = "203.0.113.1";
inline constexpr char kInternetSecond4[] = "203.0.113.2";
// The off-path host on the internet's segment.
inline constexpr char kOffpath4[] = "203.0.113.66";
// Kind::IPv6 only: the sites and the internet routed natively.
inline constexpr char kAdminSite6[] = "3fff:0:0:a::2";
inline constexpr char kAgentSite6[] = "3fff:0:0:b::2";
inline constexpr char kInternet6[] = "3fff:0:0:100::1";
inline constexpr char kOffpath6[] = "3fff:0:0:100::66";
}  // namespace addr

// NatMode::Symmetric maps the n-th new UDP flow through a NAT (from 0) to
// kSymmetricFirstPort + n (mod 256).
inline constexpr uint16_t kSymmetricFirstPort = 20000;

enum class Kind {
  Link,  // roles "admin", "agent"
  Nat,   // roles "admin", "agent", "nat-admin", "nat-agent", "internet", "offpath"; IPv4 only
  IPv6,  // as Nat, with IPv6 routed between the sites; the NATs drop IPv4 UDP by default
  // As Nat, with private LANs (192.168.1.0/24, 10.0.0.0/24) and a second
  // device behind the Agent's NAT: role "agent2" too.
  Private,
};

enum class NatMode {
  Masquerade,  // endpoint-independent mapping: the local port is kept when free
  Symmetric,   // each new UDP flow gets the next port (kSymmetricFirstPort + n)
  Random,      // each new UDP flow gets a random port
  UdpDrop,     // IPv4 UDP dropped both ways
  QuicDrop,    // IPv4 UDP dropped unless it carries the STUN magic cookie
  Forwarded,   // Masquerade, and the ICE ports 8501..8599 forwarded to the host (full cone)
  Unfiltered,  // Masquerade, but UDP to the router's own address is not dropped
};

struct TopologyOptions {
  Kind kind = Kind::Link;
  // The kind's default when unset (Masquerade; UdpDrop for Kind::IPv6).
  std::optional<NatMode> natAdmin{};
  std::optional<NatMode> natAgent{};
  // A one-way delay on the Agent's own link (to the Admin on Kind::Link, to
  // its NAT router otherwise): the link becomes two TUN devices joined by
  // brantel-test-delay. Without it the link is a veth pair.
  std::optional<std::chrono::milliseconds> delay{};
  // Loss on the Agent's link in both directions, in percent (see SetLoss).
  double lossPercent = 0;
  // Kind::Link only: a namespace "relay" (203.0.113.1, kRelay4) joined to
  // the admin by a link of its own with this one-way delay, routed through
  // the admin. Traffic between the relay and the Agent crosses it twice and
  // the Agent's link once: with half the Agent link's delay, the relay's
  // round trip is twice the direct one.
  std::optional<std::chrono::microseconds> relayDelay{};
};

class Topology {
 public:
  // Makes a topology under a prefix unique to this process ("brt<run>-<pid>-<n>",
  // <run> naming this build);
  // on failure nothing of it is left.
  static base::Result<std::unique_ptr<Topology>> Up(const TopologyOptions& options);
  ~Topology();  // Down()

  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& Prefix() const { return prefix_; }
  // The namespace of a role ("admin", "agent", "nat-admin", ...).
  std::string Namespace(const std::string& role) const { return prefix_ + "-" + role; }

  // Drops `percent` (0..100) of the packets leaving either end of the
  // Agent's link, drawn independently per packet; 0 removes the classifier.
  base::Status SetLoss(double percent);
  // Packets dropped so far: role "nat-admin" or "nat-agent" counts the NAT's
  // UDP filter (UdpDrop, QuicDrop), "link" the loss classifier.
  base::Result<uint64_t> Drops(const std::string& role) const;
  // UDP datagrams that reached a NAT router ("nat-admin", "nat-agent") from
  // its LAN for a private address that is not on that LAN.
  base::Result<uint64_t> PrivateSent(const std::string& role) const;
  // The NAT router of `role` ("nat-admin", "nat-agent") works in `mode`
  // from now on, for the flows it already carries too.
  base::Status SetNat(const std::string& role, NatMode mode);

  // Ends the delay forwarders and deletes every namespace of the prefix.
  // Safe to repeat.
  base::Status Down();

 private:
  Topology() = default;

  std::string prefix_;
  std::optional<platform::Process> delay_, relay_delay_;
  bool down_ = false;
};

// The calling thread's network namespace becomes `ns` until the object is
// destroyed, when the thread returns to the namespace it was in. Sockets
// made meanwhile stay in `ns`, so one process can hold peers in several
// namespaces. Only the calling thread moves; destroy it on that thread.
class EnterNamespace {
 public:
  static base::Result<std::unique_ptr<EnterNamespace>> Into(const std::string& ns);
  ~EnterNamespace();  // aborts if the thread cannot return

  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;

 private:
  explicit EnterNamespace(int home) : home_(home) {}
  int home_;
};

// Runs `f` with the calling thread inside `ns`.
template <class F>
auto InNamespace(const std::string& ns, F&& f) -> base::Result<decltype(f())> {
  auto in = EnterNamespace::Into(ns);
  if (!in) return base::Fail(in.error());
  return f();
}

// `command` as run inside `ns` by "ip netns exec", which execs the program
// itself: the started Process's pid is the program's.
platform::Command InNamespace(const std::string& ns, platform::Command command);

// SIGTERM, then SIGKILL once `grace` has passed; reaps the process.
void Stop(platform::Process& process, std::chrono::milliseconds grace = std::chrono::seconds(5));

// coturn (turnserver) answering STUN only (no TURN, no TLS, no CLI) on
// address:port inside `ns`, with a private configuration and its log in a
// temporary directory (never syslog). Ended by its pid.
class StunServer {
 public:
  // Fails when turnserver is missing or does not listen within 10 s.
  static base::Result<std::unique_ptr<StunServer>> Start(const std::string& ns, const std::string& address,
                                                          uint16_t port = 3478);
  ~StunServer();  // ends the server, removes its directory

  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  std::string URI() const;  // "stun:ADDRESS:PORT"
  pid_t Pid() const { return process_->Pid(); }
  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  StunServer() = default;
  std::string dir_, address_;
  uint16_t port_ = 0;
  std::optional<platform::Process> process_;
};

// Whether the coturn server program is installed.
bool HaveTurnserver();

}  // namespace brantel::netns
