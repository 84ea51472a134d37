/*
 * Builds and tears down network-namespace test topologies by running an external topology script
 * and system tools (ip, nft, turnserver) as child processes. Topology::Up gives each topology a
 * unique prefix, has the script build it, optionally starts delay forwarders that join TUN ends,
 * waits until every up link in its namespaces is operational, and applies loss. Down stops the
 * forwarders and tears the topology down only once. EnterNamespace moves the calling thread into a
 * named namespace and moves it back on destruction. InNamespace rewrites a command to run under
 * `ip netns exec`, and StunServer runs coturn as a STUN-only server inside a namespace.
 */
#include "tests/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/context.h"

// The full process environment, which scriptEnvironment copies for the script.
extern char** environ;

namespace brantel::netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program by name, looked up in PATH and then in the system directories
// that a non-login root shell may lack.
std::string findProgram(const std::string& name) {
  // PATH entries come first, in their order, with empty entries skipped; the fixed system
  // directories follow. The first executable match wins, and "" means not found, which callers
  // test with empty().
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The environment of the topology script: ours, with the system
// directories on PATH and the loss classifier's loader named.
std::vector<std::string> scriptEnvironment() {
  std::vector<std::string> env;
  // Used only when the environment has no PATH at all.
  std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // rfind at position 0 is a prefix test. The inherited PATH is kept and the sbin directories
    // are appended after it, so its own entries still take precedence.
    if (v.rfind("PATH=", 0) == 0) {
      path = v + ":/usr/sbin:/sbin";
    } else if (v.rfind("BRANTEL_NETNS_LOSS=", 0) != 0) {
      env.push_back(std::move(v));
    }
  }
  env.push_back(path);
  env.push_back(std::string("BRANTEL_NETNS_LOSS=") + BRANTEL_NETNS_LOSS);
  return env;
}

// ok is true only when the program was spawned and exited successfully; on a spawn failure err
// holds the reason.
struct Ran {
  bool ok = false;
  std::string out, err;
};

Ran run(const std::string& program, std::vector<std::string> args) {
  platform::Command c;
  c.Program = program;
  c.Args = std::move(args);
  c.Env = scriptEnvironment();
  c.Stdout = platform::Stdio::Pipe();
  c.Stderr = platform::Stdio::Pipe();
  // Each run is bounded by a 60-second context, which is released right after.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto r = platform::RunCommand(ctx, c);
  cancel();
  if (!r) return {false, {}, "spawn " + program + ": " + r.error().Text()};
  return {r->Status.Success(), r->Out, r->Err};
}

Ran script(std::vector<std::string> args) { return run(BRANTEL_NETNS_SCRIPT, std::move(args)); }

// Only trailing newlines and spaces are removed; leading text and tabs stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The mode words the topology script understands; the final return covers values outside the enum.
const char* modeWord(NatMode m) {
  switch (m) {
    case NatMode::Masquerade: return "masquerade";
    case NatMode::Symmetric: return "symmetric";
    case NatMode::Random: return "random";
    case NatMode::UdpDrop: return "udp-drop";
    case NatMode::QuicDrop: return "quic-drop";
    case NatMode::Forwarded: return "forwarded";
    case NatMode::Unfiltered: return "unfiltered";
  }
  return "masquerade";
}

const char* kindWord(Kind k) {
  switch (k) {
    case Kind::Link: return "link";
    case Kind::Nat: return "nat";
    case Kind::IPv6: return "ipv6";
    case Kind::Private: return "private";
  }
  return "link";
}

// The atomic counter gives concurrent callers distinct names. For example, with pid 4242 the
// second call yields "brt" + BRANTEL_NETNS_RUN + "-4242-2".
std::string nextPrefix() {
  static std::atomic<unsigned> counter{0};
  return std::string("brt") + BRANTEL_NETNS_RUN + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Waits for the line "ready" on `fd`, up to `limit`.
bool awaitReady(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[256];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the process's network namespace has a UDP socket bound to
// address:port (/proc/PID/net/udp lists the sockets of the pid's namespace).
bool udpBound(pid_t pid, const std::string& address, uint16_t port) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
  return readFile("/proc/" + std::to_string(pid) + "/net/udp").find(want) != std::string::npos;
}

// Waits until every device that is up in a namespace of `prefix` also
// carries packets. A link's carrier comes on at once, but the kernel starts
// its transmit queue only when its link-state worker gets to the event, the
// same step that sets the operational state; that worker is rate-limited and
// shares a lock with namespace teardown, so under parallel tests it can lag
// for a second or more. Until then every packet sent is silently dropped,
// which a test sending a burst at once would see as loss on the link.
base::Status awaitLinksUp(const std::string& prefix, std::chrono::milliseconds limit) {
  const std::string ip = findProgram("ip");
  Ran listed = run(ip, {"netns", "list"});
  if (!listed.ok) return base::Fail("ip netns list: " + trimmed(listed.err));
  std::vector<std::string> namespaces;
  std::stringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // Each line's name is the text before the first space, and only namespaces under "prefix-" are
    // waited on.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix + "-", 0) == 0) namespaces.push_back(name);
  }
  // A single deadline covers all namespaces, not one deadline per namespace.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& ns : namespaces) {
    for (;;) {
      // -o prints one line per device, and "up" limits the list to administratively up devices.
      Ran shown = run(ip, {"-n", ns, "-o", "link", "show", "up"});
      if (!shown.ok) return base::Fail("ip -n " + ns + " link show: " + trimmed(shown.err));
      std::string waiting;
      std::stringstream devices(shown.out);
      for (std::string d; std::getline(devices, d);) {
        // A DOWN or LOWERLAYERDOWN state still counts as waiting; other states such as UP or
        // UNKNOWN count as ready. The last waiting line is kept for the error text.
        if (d.find(" state DOWN ") != std::string::npos || d.find(" state LOWERLAYERDOWN ") != std::string::npos)
          waiting = d;
      }
      if (waiting.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline)
        return base::Fail("link not operational in " + ns + ": " + trimmed(waiting));
      std::this_thread::sleep_for(20ms);
    }
  }
  return base::Ok();
}

}  // namespace

std::optional<std::string> Unavailable() {
  // Computed once per process by a static initializer. The checks run in order, and a probe
  // namespace is added and deleted to prove namespaces can really be made.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (geteuid() != 0) return "network namespace tests need root";
    if (findProgram("ip").empty()) return "ip (iproute2) is not installed";
    if (findProgram("nft").empty()) return "nft (nftables) is not installed";
    std::string probe = nextPrefix() + "-probe";
    Ran added = run(findProgram("ip"), {"netns", "add", probe});
    if (!added.ok) return "cannot make a network namespace: " + trimmed(added.err);
    Ran deleted = run(findProgram("ip"), {"netns", "del", probe});
    if (!deleted.ok) return "cannot delete a network namespace: " + trimmed(deleted.err);
    return std::nullopt;
  }();
  return why;
}

base::Result<std::unique_ptr<Topology>> Topology::Up(const TopologyOptions& options) {
  std::unique_ptr<Topology> t(new Topology());
  // The prefix is set before the script runs, so Down can clean up a partly built topology after a
  // failure.
  t->prefix_ = nextPrefix();
  std::vector<std::string> args{"up", t->prefix_, kindWord(options.kind)};
  if (options.natAdmin) args.insert(args.end(), {"--nat-admin", modeWord(*options.natAdmin)});
  if (options.natAgent) args.insert(args.end(), {"--nat-agent", modeWord(*options.natAgent)});
  if (options.delay) args.push_back("--tun");
  if (options.relayDelay) args.push_back("--relay-tun");
  Ran up = script(args);
  if (!up.ok) {
    (void)t->Down();
    return base::Fail("topology up " + t->prefix_ + ": " + trimmed(up.err));
  }
  // brantel-test-delay joining the two TUN ends that `which` ("ends",
  // "relay-ends") names.
  auto joinEnds = [&t](const char* which, std::chrono::microseconds delay,
                       std::optional<platform::Process>& forwarder) -> base::Status {
    // The script prints four words naming the ends, which follow the --delay-ms option on the
    // forwarder's command line.
    Ran ends = script({which, t->prefix_});
    std::stringstream words(ends.out);
    char ms[32];
    // Microseconds become milliseconds with three decimals, so 1500µs is passed as "1.500".
    std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(delay.count()) / 1000.0);
    std::vector<std::string> end_args{"--delay-ms", ms};
    for (std::string w; words >> w;) end_args.push_back(w);
    // The forwarder needs exactly six arguments: the option, its value and the four words.
    // Anything else fails, reporting the script's stderr.
    if (!ends.ok || end_args.size() != 6)
      return base::Fail(std::string("topology ") + which + " " + t->prefix_ + ": " + trimmed(ends.err));
    platform::Command c;
    c.Program = BRANTEL_NETNS_DELAY;
    c.Args = end_args;
    c.Stdout = platform::Stdio::Pipe();
    auto p = platform::Process::Start(c);
    if (!p) return base::Fail(base::Wrap("start brantel-test-delay", p.error()));
    forwarder.emplace(std::move(*p));
    // The forwarder must print "ready" on its stdout within 10 seconds.
    if (!awaitReady(forwarder->Stdout().Get(), 10s)) return base::Fail("brantel-test-delay did not get ready");
    return base::Ok();
  };
  if (options.delay) {
    // Forwarders are kept in delay_ and relay_delay_ so Down stops them. An early return destroys
    // t, whose destructor runs Down.
    if (auto s = joinEnds("ends", *options.delay, t->delay_); !s) return base::Fail(s.error());
  }
  if (options.relayDelay) {
    if (auto s = joinEnds("relay-ends", *options.relayDelay, t->relay_delay_); !s) return base::Fail(s.error());
  }
  // Up to 15 seconds in total for every up link to become operational before loss is applied and
  // the topology is returned.
  if (auto s = awaitLinksUp(t->prefix_, 15s); !s) return base::Fail(s.error());
  if (options.lossPercent > 0) {
    if (auto s = t->SetLoss(options.lossPercent); !s) return base::Fail(s.error());
  }
  return t;
}

Topology::~Topology() { (void)Down(); }

base::Status Topology::SetLoss(double percent) {
  char text[32];
  // Six decimals, so 0.5 is passed as "0.500000".
  std::snprintf(text, sizeof text, "%.6f", percent);
  Ran r = script({"loss", prefix_, text});
  if (!r.ok) return base::Fail("topology loss " + prefix_ + ": " + trimmed(r.err));
  return base::Ok();
}

namespace {

// A count that the topology script prints.
base::Result<uint64_t> countOf(const std::vector<std::string>& args) {
  // The trimmed output must be a whole decimal number: strtoull must consume all of it, and empty
  // output is rejected because it would otherwise parse as 0. The failure message repeats the
  // script arguments.
  Ran r = script(args);
  char* end = nullptr;
  std::string out = trimmed(r.out);
  unsigned long long n = std::strtoull(out.c_str(), &end, 10);
  if (!r.ok || out.empty() || *end != '\0') {
    std::string words = "topology";
    for (const auto& a : args) words += " " + a;
    return base::Fail(words + ": " + trimmed(r.err));
  }
  return static_cast<uint64_t>(n);
}

}  // namespace

base::Result<uint64_t> Topology::Drops(const std::string& role) const { return countOf({"drops", prefix_, role}); }

base::Result<uint64_t> Topology::PrivateSent(const std::string& role) const {
  return countOf({"private", prefix_, role});
}

// Changes the NAT mode of one router while the topology is up.
base::Status Topology::SetNat(const std::string& role, NatMode mode) {
  Ran r = script({"nat", prefix_, role, modeWord(mode)});
  if (!r.ok) return base::Fail("topology nat " + prefix_ + " " + role + ": " + trimmed(r.err));
  return base::Ok();
}

base::Status Topology::Down() {
  // Forwarders are stopped on every call and reset, so a later call skips them.
  for (auto* forwarder : {&delay_, &relay_delay_}) {
    if (!*forwarder) continue;
    Stop(**forwarder);
    forwarder->reset();
  }
  // down_ is set only after the script succeeds, so a failed teardown is tried again by the next
  // Down, such as the destructor's.
  if (down_) return base::Ok();
  Ran r = script({"down", prefix_});
  if (!r.ok) return base::Fail("topology down " + prefix_ + ": " + trimmed(r.err));
  down_ = true;
  return base::Ok();
}

base::Result<std::unique_ptr<EnterNamespace>> EnterNamespace::Into(const std::string& ns) {
  // thread-self because setns changes only the calling thread's namespace; this descriptor is what
  // the destructor returns to.
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::Fail(base::ErrnoError(errno, "open own network namespace"));
  // Named namespaces made by `ip netns add` are at /run/netns/NAME.
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    int e = errno;
    close(home);
    return base::Fail(base::ErrnoError(e, "open network namespace " + ns));
  }
  int r = setns(target, CLONE_NEWNET);
  // errno is saved before close can overwrite it.
  int e = errno;
  close(target);
  if (r != 0) {
    close(home);
    return base::Fail(base::ErrnoError(e, "enter network namespace " + ns));
  }
  // The object owns `home`; the destructor closes it.
  return std::unique_ptr<EnterNamespace>(new EnterNamespace(home));
}

EnterNamespace::~EnterNamespace() {
  // A thread left in a test namespace would make every later socket of
  // this thread there: stop rather than go on.
  if (setns(home_, CLONE_NEWNET) != 0) {
    std::perror("return to the network namespace");
    std::abort();
  }
  close(home_);
}

platform::Command InNamespace(const std::string& ns, platform::Command command) {
  // The original program and its arguments become arguments of `ip netns exec`. Program is now the
  // path found for ip, so no PATH search is done.
  std::vector<std::string> args{"netns", "exec", ns, command.Program};
  args.insert(args.end(), command.Args.begin(), command.Args.end());
  command.Program = findProgram("ip");
  command.Args = std::move(args);
  command.SearchPath = false;
  return command;
}

void Stop(platform::Process& process, std::chrono::milliseconds grace) {
  (void)process.Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), grace);
  (void)process.Wait(ctx);  // SIGKILL when the grace ends
  cancel();
}

bool HaveTurnserver() { return !findProgram("turnserver").empty(); }

base::Result<std::unique_ptr<StunServer>> StunServer::Start(const std::string& ns, const std::string& address,
                                                            uint16_t port) {
  std::string program = findProgram("turnserver");
  if (program.empty()) return base::Fail("turnserver (coturn) is not installed");
  // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
  std::string tmpl = (fs::temp_directory_path() / "brantel-stun.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  std::unique_ptr<StunServer> s(new StunServer());
  s->dir_ = tmpl;
  s->address_ = address;
  s->port_ = port;
  // The server listens only on the given address and port, answers STUN only, and keeps its log,
  // pid file and user database inside the temporary directory that the destructor removes.
  std::ofstream(s->dir_ + "/turnserver.conf")
      << "listening-ip=" << address << "\n"
      << "listening-port=" << port << "\n"
      << "stun-only\nno-tcp\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\nno-software-attribute\n"
      << "log-file=" << s->dir_ << "/turn.log\nsimple-log\n"
      << "pidfile=" << s->dir_ << "/turn.pid\n"
      << "userdb=" << s->dir_ << "/turndb\n";
  platform::Command c;
  c.Program = program;
  c.Args = {"-c", s->dir_ + "/turnserver.conf"};
  c.Stdout = platform::Stdio::File(s->dir_ + "/stdout.log", O_WRONLY | O_CREAT | O_TRUNC);
  c.Stderr = platform::Stdio::File(s->dir_ + "/stderr.log", O_WRONLY | O_CREAT | O_TRUNC);
  // Started through InNamespace, so the process runs in the namespace and udpBound on its pid
  // reads that namespace's socket table.
  auto p = platform::Process::Start(InNamespace(ns, c));
  if (!p) return base::Fail(base::Wrap("start turnserver", p.error()));
  s->process_.emplace(std::move(*p));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!udpBound(s->process_->Pid(), address, port)) {
    auto ended = s->process_->TryWait();
    // Every 20ms, fails if TryWait errs, the process has already ended, or 10 seconds have passed;
    // the message includes all three logs.
    if (!ended || *ended || std::chrono::steady_clock::now() > deadline)
      return base::Fail("turnserver did not listen on " + address + ":" + std::to_string(port) + ": " + s->Log());
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

StunServer::~StunServer() {
  if (process_) Stop(*process_);
  std::error_code ec;
  // The removal error is ignored.
  fs::remove_all(dir_, ec);
}

std::string StunServer::URI() const { return "stun:" + address_ + ":" + std::to_string(port_); }

std::string StunServer::Log() const {
  return readFile(dir_ + "/turn.log") + readFile(dir_ + "/stdout.log") + readFile(dir_ + "/stderr.log");
}

}  // namespace brantel::netns
