// Bulk transfers against OpenSSH on loopback, side by side in one run.
//
//   transfer_bench [--runs N] [--warmup N] [--cases upload,download,tunnel]
//                  [--roads broker,relay] [--file-mib N] [--tunnel-mib N]
//                  [--relay fast|node] [--sshd DIR --sshd-port PORT]
//
// The brantel side is the real executable in a private home: an Admin
// identity and one device paired with the test Agent program (a file root,
// and the forward target 127.0.0.1:7, which the Agent connects to a sink of
// this program), behind the local test relay: the fast one
// (brantel-test-fast-relay) unless --relay node picks the Node relay, whose
// single thread, not brantel, then sets the pace of every bulk case; the
// report names the relay. Two roads: "broker" names
// the device, so the command goes through the Core broker (the Agent
// multiplexes, so the broker may keep its parent connection between runs);
// "relay" gives the explicit relay settings and opens its own session.
//
//   upload    one whole `brantel file ... upload --overwrite LOCAL REMOTE`
//             process of --file-mib MiB (default 100) against one whole
//             `scp LOCAL user@127.0.0.1:REMOTE` to the private sshd.
//   download  `brantel file ... download REMOTE LOCAL` against
//             `scp user@127.0.0.1:REMOTE LOCAL`; the local copy is removed
//             before each run.
//   tunnel    one running `brantel tunnel ... --target 127.0.0.1:7` against
//             one running `ssh -N -L` through the sshd to the same sink;
//             each run pushes --tunnel-mib MiB (default 512) into one new
//             connection, half-closes, and is timed until the sink has
//             answered that it received every byte.
//
// Runs alternate between the two tools, in alternating order, so that
// machine noise hits both. Files: median and p90 of the wall times and
// their ratio brantel/scp (below 1 is faster). Tunnel: median and p90 of
// the rate in MiB/s and the ratio brantel/ssh (above 1 is faster). Beside
// them, CPU per run: the client process (scp includes its ssh) and the
// Core broker; for the tunnel, the tunnel and broker processes in CPU
// seconds per GiB. Then the stage breakdown of the file runs (the stage
// trace of every brantel process, BRANTEL_STAGE_TRACE); what no stage
// covers is the transfer itself. Output: a table, one JSON line per case,
// then the breakdowns.
//
// Without --sshd only the brantel side is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/fixture.h"
#include "bench/helpers.h"
#include "tests/e2e/run.h"

namespace {

using namespace brantel;
using namespace std::chrono_literals;
using bench::BrantelFixture;
using bench::Device;
using bench::Fail;
using bench::Sample;
using bench::Words;
namespace fs = std::filesystem;

constexpr char kTarget[] = "127.0.0.1:7";

struct Options {
  int runs = 5, warmup = 1;
  std::vector<std::string> cases{"upload", "download", "tunnel"};
  std::vector<std::string> roads{"broker", "relay"};
  size_t file_mib = 100, tunnel_mib = 512;
  testpeers::RelayKind relay = testpeers::RelayKind::Fast;
  bench::LoopbackSSH ssh;
};

// A loopback socket, closed with its owner.
struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A free loopback port at the time of asking.
uint16_t freePort() {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Fail("no free port");
  return ntohs(a.sin_port);
}

Socket dial(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  return s;
}

// The sink behind both tunnels: reads every connection to its end and
// answers with the count of bytes it read (8 bytes, big-endian), then
// closes.
class Sink {
 public:
  Sink() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.fd, 16) != 0 ||
        ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Fail("sink listen: " + std::string(std::strerror(errno)));
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listener_.fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        workers_.emplace_back([c] { drain(Socket(c)); });
      }
    });
  }
  ~Sink() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void drain(Socket c) {
    std::vector<char> buf(1 << 20);
    uint64_t n = 0;
    for (;;) {
      const ssize_t r = ::read(c.fd, buf.data(), buf.size());
      if (r <= 0) break;
      n += static_cast<uint64_t>(r);
    }
    unsigned char count[8];
    for (int i = 0; i < 8; i++) count[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    (void)!::write(c.fd, count, sizeof count);
  }

  Socket listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Pushes `bytes` into a new connection to `port`, half-closes, and waits
// for the sink's count; returns the seconds from the connect to the count.
double push(uint16_t port, uint64_t bytes) {
  static const std::vector<char> chunk = [] {
    std::vector<char> c(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& b : c) b = static_cast<char>(rng());
    return c;
  }();
  const auto start = std::chrono::steady_clock::now();
  Socket s = dial(port);
  if (s.fd < 0) Fail("connect to the tunnel: " + std::string(std::strerror(errno)));
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    const ssize_t w = ::write(s.fd, chunk.data(), want);
    if (w <= 0) Fail("the tunnel closed after " + std::to_string(sent) + " bytes");
    sent += static_cast<uint64_t>(w);
  }
  ::shutdown(s.fd, SHUT_WR);
  unsigned char count[8];
  size_t got = 0;
  while (got < sizeof count) {
    const ssize_t r = ::read(s.fd, count + got, sizeof count - got);
    if (r <= 0) Fail("the tunnel ended before the sink's answer");
    got += static_cast<size_t>(r);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t n = 0;
  for (unsigned char b : count) n = n << 8 | b;
  if (n != bytes) Fail("the sink received " + std::to_string(n) + " of " + std::to_string(bytes) + " bytes");
  return seconds;
}

struct Side {
  std::vector<double> values;  // ms per run (files) or MiB/s (tunnel)
  std::vector<double> cpu_ms;  // client process per run
  std::vector<double> broker_cpu_ms;
  double process_cpu_ms = 0;  // tunnel: the tunnel process over all runs
};

struct CaseResult {
  std::string name, note;
  bool rate = false;  // values are MiB/s
  Side brantel, ssh;
  bool have_ssh = false;
  std::vector<bench::Sample> samples;
  std::vector<bench::Stage> stages;
  double mib = 0;
};

std::string brantelPath() { return e2e::BrantelBinary(); }

// The words of one file operation on a road.
Words fileWords(const BrantelFixture& fx, const Device& d, const std::string& road, const std::string& op,
                const Words& rest) {
  Words w{brantelPath(), "file"};
  if (road == "broker") {
    w.insert(w.end(), {d.subject, op});
  } else {
    w.push_back(op);
    for (const Words& flags : {fx.AdminFlags(), fx.RelayFlags(d)}) w.insert(w.end(), flags.begin(), flags.end());
  }
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

void writeRandom(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::mt19937_64 rng(mib);
  for (size_t i = 0; i < mib; i++) {
    for (auto& b : buf) b = static_cast<char>(rng());
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  if (!out) Fail("write " + path);
}

CaseResult fileCase(BrantelFixture& fx, const Device& d, const std::string& op, const std::string& road,
                    const std::string& root, const Options& opt) {
  CaseResult r;
  r.name = op + "/" + road;
  r.have_ssh = opt.ssh.Present();
  r.mib = static_cast<double>(opt.file_mib);
  const uint64_t size = static_cast<uint64_t>(opt.file_mib) << 20;
  const bool upload = op == "upload";
  const std::string local_src = fx.Path("source.bin"), remote_src = root + "/source.bin";
  const std::string remote_dst = root + "/" + road + "-uploaded.bin", scp_remote_dst = root + "/scp-uploaded.bin";
  const std::string local_dst = fx.Path(road + "-downloaded.bin"), scp_local_dst = fx.Path("scp-downloaded.bin");
  if (!fs::exists(local_src)) writeRandom(local_src, opt.file_mib);
  if (!fs::exists(remote_src)) fs::copy_file(local_src, remote_src);

  const Words brantel = upload ? fileWords(fx, d, road, "upload", {"--overwrite", local_src, remote_dst})
                               : fileWords(fx, d, road, "download", {remote_src, local_dst});
  Words scp{"scp"};
  const Words so = opt.ssh.Options(/*scp=*/true);
  scp.insert(scp.end(), so.begin(), so.end());
  scp.push_back("-q");
  if (upload) scp.insert(scp.end(), {local_src, opt.ssh.Target() + ":" + scp_remote_dst});
  else scp.insert(scp.end(), {opt.ssh.Target() + ":" + remote_src, scp_local_dst});
  const std::string err = fx.Path(r.name.substr(0, r.name.find('/')) + "-" + road + ".err");

  auto checkSize = [&](const std::string& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) != size) Fail(r.name + ": " + path + " does not hold " + std::to_string(size) + " bytes");
  };
  auto oneBrantel = [&](bool measured) {
    if (!upload) fs::remove(local_dst);
    const pid_t broker = bench::FindBroker(fx.Home());
    const double broker_before = broker > 0 ? bench::ProcessCPUMillis(broker) : 0;
    const Sample s = bench::RunTimed(brantel, fx.Env(), err, 600s);
    bench::MustSucceed(s, brantel, err);
    checkSize(upload ? remote_dst : local_dst);
    if (!measured) return;
    const pid_t after = bench::FindBroker(fx.Home());
    r.brantel.values.push_back(s.wall_ms);
    r.brantel.cpu_ms.push_back(s.cpu_ms);
    if (after > 0) r.brantel.broker_cpu_ms.push_back(bench::ProcessCPUMillis(after) - (after == broker ? broker_before : 0));
    r.samples.push_back(s);
  };
  auto oneSCP = [&](bool measured) {
    if (!r.have_ssh) return;
    if (!upload) fs::remove(scp_local_dst);
    const Sample s = bench::RunTimed(scp, fx.Env(), err, 600s);
    bench::MustSucceed(s, scp, err);
    checkSize(upload ? scp_remote_dst : scp_local_dst);
    if (!measured) return;
    r.ssh.values.push_back(s.wall_ms);
    r.ssh.cpu_ms.push_back(s.cpu_ms);
  };
  bench::Interleave(opt.warmup, opt.runs, oneBrantel, oneSCP);
  r.stages = bench::StageBreakdown(fx.StageTrace(), r.samples, road == "broker" ? bench::FindBroker(fx.Home()) : -1);
  return r;
}

// Starts a process that listens for the tunnel and returns its port once
// it does: the brantel tunnel's ready envelope, or the ssh listener.
struct Tunnel {
  std::optional<platform::Process> process;
  uint16_t port = 0;
};

Tunnel startBrantelTunnel(const BrantelFixture& fx, const Device& d, const std::string& road) {
  Words w{brantelPath(), "tunnel"};
  if (road == "broker") {
    w.push_back(d.subject);
  } else {
    for (const Words& flags : {fx.AdminFlags(), fx.RelayFlags(d)}) w.insert(w.end(), flags.begin(), flags.end());
    w.insert(w.end(), {"--agent-subject", d.subject, "--agent-instance", d.instance});
  }
  w.insert(w.end(), {"--json", "--target", kTarget, "--max-duration", "30m"});
  const std::string out = fx.Path("tunnel-" + road + ".out"), err = fx.Path("tunnel-" + road + ".err");
  Tunnel t;
  t.process = bench::StartProcess(w, fx.Env(), out, err);
  for (int i = 0; i < 1200; i++) {
    const std::string text = bench::ReadFile(out);
    if (const size_t end = text.find('\n'); end != std::string::npos) {
      auto j = nlohmann::json::parse(text.substr(0, end), nullptr, false);
      if (j.is_discarded() || !j.contains("result")) Fail("tunnel: " + text + bench::ReadFile(err));
      t.port = portOf(j["result"]["listen"].get<std::string>());
      return t;
    }
    if (auto ended = t.process->TryWait(); ended && *ended) Fail("tunnel exited: " + bench::ReadFile(err));
    std::this_thread::sleep_for(50ms);
  }
  Fail("tunnel never became ready: " + bench::ReadFile(err));
}

Tunnel startSSHTunnel(const BrantelFixture& fx, const Options& opt, const std::string& sink) {
  Tunnel t;
  t.port = freePort();
  Words w{"ssh"};
  const Words so = opt.ssh.Options();
  w.insert(w.end(), so.begin(), so.end());
  w.insert(w.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-L",
                     "127.0.0.1:" + std::to_string(t.port) + ":" + sink, opt.ssh.Target()});
  const std::string err = fx.Path("ssh-tunnel.err");
  t.process = bench::StartProcess(w, fx.Env(), fx.Path("ssh-tunnel.out"), err);
  for (int i = 0; i < 1200; i++) {
    if (dial(t.port).fd >= 0) return t;
    if (auto ended = t.process->TryWait(); ended && *ended) Fail("ssh -L exited: " + bench::ReadFile(err));
    std::this_thread::sleep_for(50ms);
  }
  Fail("ssh -L never listened: " + bench::ReadFile(err));
}

CaseResult tunnelCase(BrantelFixture& fx, const Device& d, const std::string& road, const std::string& sink,
                      const Options& opt) {
  CaseResult r;
  r.name = "tunnel/" + road;
  r.rate = true;
  r.have_ssh = opt.ssh.Present();
  r.mib = static_cast<double>(opt.tunnel_mib);
  const uint64_t bytes = static_cast<uint64_t>(opt.tunnel_mib) << 20;
  Tunnel brantel = startBrantelTunnel(fx, d, road);
  Tunnel ssh;
  if (r.have_ssh) ssh = startSSHTunnel(fx, opt, sink);

  const pid_t broker = road == "broker" ? bench::FindBroker(fx.Home()) : -1;
  auto onePush = [&](Tunnel& t, Side* side, bool with_broker) {
    const double broker_before = with_broker && broker > 0 ? bench::ProcessCPUMillis(broker) : 0;
    const double seconds = push(t.port, bytes);
    if (!side) return;
    side->values.push_back(r.mib / seconds);
    if (with_broker && broker > 0) side->broker_cpu_ms.push_back(bench::ProcessCPUMillis(broker) - broker_before);
  };
  // Each side's process CPU is counted over its measured pushes only.
  auto cpu = [](Tunnel& t) { return bench::ProcessCPUMillis(t.process->Pid()); };
  bench::Interleave(
      opt.warmup, opt.runs,
      [&](bool measured) {
        const double before = cpu(brantel);
        onePush(brantel, measured ? &r.brantel : nullptr, true);
        if (measured) r.brantel.process_cpu_ms += cpu(brantel) - before;
      },
      [&](bool measured) {
        if (!r.have_ssh) return;
        const double before = cpu(ssh);
        onePush(ssh, measured ? &r.ssh : nullptr, false);
        if (measured) r.ssh.process_cpu_ms += cpu(ssh) - before;
      });
  const auto status = bench::StopProcess(*brantel.process);
  if (status.Code != 0) r.note = "tunnel exited " + std::to_string(status.Code) + " at SIGTERM";
  if (r.have_ssh) (void)bench::StopProcess(*ssh.process);
  return r;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }
double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

void report(const std::vector<CaseResult>& results, const Options& opt) {
  std::printf("files: %zu MiB per run, wall ms (ratio brantel/scp: below 1 is faster); tunnel: %zu MiB per run, "
              "MiB/s (ratio brantel/ssh -L: above 1 is faster); %d interleaved runs per tool and case; %s relay\n",
              opt.file_mib, opt.tunnel_mib, opt.runs, testpeers::RelayKindName(opt.relay));
  std::printf("%-16s %10s %10s %10s %10s %8s %8s %12s %12s  %s\n", "case", "brantel", "brantel", "ssh", "ssh",
              "ratio", "ratio", "brantel CPU", "ssh CPU", "note");
  std::printf("%-16s %10s %10s %10s %10s %8s %8s %12s %12s\n", "", "median", "p90", "median", "p90", "median", "p90",
              "s/GiB", "s/GiB");
  for (const auto& r : results) {
    const auto b = bench::Summarize(r.brantel.values), s = bench::Summarize(r.ssh.values);
    // For rates, the p90 run is the slow one: the 10th percentile of the
    // rate.
    const double bp90 = r.rate ? b.p10 : b.p90, sp90 = r.rate ? s.p10 : s.p90;
    const double gib = r.mib / 1024 * static_cast<double>(r.brantel.values.size());
    // CPU seconds per GiB moved: the client (or tunnel) process plus the
    // broker, and the ssh side's client.
    const double bcpu = (r.rate ? r.brantel.process_cpu_ms : sum(r.brantel.cpu_ms)) + sum(r.brantel.broker_cpu_ms);
    const double scpu = r.rate ? r.ssh.process_cpu_ms : sum(r.ssh.cpu_ms);
    auto num = [&](double v) {
      char buf[32];
      if (r.have_ssh) std::snprintf(buf, sizeof buf, "%.2f", v);
      else std::snprintf(buf, sizeof buf, "-");
      return std::string(buf);
    };
    std::printf("%-16s %10.2f %10.2f %10s %10s %8s %8s %12.2f %12s  %s\n", r.name.c_str(), b.median, bp90,
                num(s.median).c_str(), num(sp90).c_str(), num(ratio(b.median, s.median)).c_str(),
                num(ratio(bp90, sp90)).c_str(), gib > 0 ? bcpu / 1000 / gib : 0, num(gib > 0 ? scpu / 1000 / gib : 0).c_str(),
                r.note.c_str());
  }
  for (const auto& r : results) {
    const std::string unit = r.rate ? "mib_per_s" : "ms";
    auto side = [&](const Side& side) {
      const auto s = bench::Summarize(side.values);
      nlohmann::ordered_json j = {{"n", s.n},
                                  {"median_" + unit, bench::Round3(s.median)},
                                  {"p90_" + unit, bench::Round3(r.rate ? s.p10 : s.p90)},
                                  {"min_" + unit, bench::Round3(s.min)},
                                  {"max_" + unit, bench::Round3(s.max)}};
      if (!side.cpu_ms.empty()) j["client_cpu_median_ms"] = bench::Round3(bench::Summarize(side.cpu_ms).median);
      if (!side.broker_cpu_ms.empty())
        j["broker_cpu_median_ms"] = bench::Round3(bench::Summarize(side.broker_cpu_ms).median);
      if (r.rate) j["process_cpu_ms"] = bench::Round3(side.process_cpu_ms);
      return j;
    };
    nlohmann::ordered_json j = {{"name", "transfer/" + r.name},
                                {"mib", r.mib},
                                {"relay", testpeers::RelayKindName(opt.relay)},
                                {"brantel", side(r.brantel)}};
    const auto b = bench::Summarize(r.brantel.values), s = bench::Summarize(r.ssh.values);
    if (r.have_ssh) {
      j["ssh"] = side(r.ssh);
      j["ratio_median"] = bench::Round3(ratio(b.median, s.median));
      j["ratio_p90"] = bench::Round3(r.rate ? ratio(b.p10, s.p10) : ratio(b.p90, s.p90));
    } else {
      j["ssh"] = nullptr;
      j["ratio_median"] = nullptr;
      j["ratio_p90"] = nullptr;
    }
    if (!r.note.empty()) j["note"] = r.note;
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  for (const auto& r : results)
    if (!r.rate)
      bench::PrintStages("stages of one " + r.name + " (median over " + std::to_string(r.samples.size()) +
                             " runs; ms from the spawn; nested stages overlap; the rest of \"command\" is the "
                             "transfer)",
                         "transfer-stages/" + r.name, r.stages);
}

Options parse(int argc, char** argv) {
  Options opt;
  bench::Flags flags(argc, argv);
  while (flags.Next()) {
    if (flags.RunsAndWarmup(opt.runs, opt.warmup, 0) || flags.Sshd(opt.ssh.dir, opt.ssh.port)) continue;
    if (flags.Is("--cases")) opt.cases = bench::List(flags.Value(), {"upload", "download", "tunnel"});
    else if (flags.Is("--roads")) opt.roads = bench::List(flags.Value(), {"broker", "relay"});
    else if (flags.Is("--file-mib")) opt.file_mib = flags.Size(1);
    else if (flags.Is("--tunnel-mib")) opt.tunnel_mib = flags.Size(1);
    else if (flags.Is("--relay")) opt.relay = flags.Relay();
    else flags.Unknown();
  }
  opt.ssh.RequireBoth();
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options opt = parse(argc, argv);
    Sink sink;
    BrantelFixture fx(opt.relay);
    const std::string root = fx.Path("files");
    fs::create_directories(root);
    const Device& d = fx.AddDevice("bench-bulk", {"--file-root", root, "--tcp-target", kTarget},
                                   {"--file-root", root, "--tcp-target", kTarget, "--tcp-dial",
                                    std::string(kTarget) + "=" + sink.Address()});
    std::vector<CaseResult> results;
    for (const auto& c : opt.cases)
      for (const auto& road : opt.roads)
        results.push_back(c == "tunnel" ? tunnelCase(fx, d, road, sink.Address(), opt)
                                        : fileCase(fx, d, c, road, root, opt));
    report(results, opt);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    return 1;
  }
}
