// Bulk bytes and short exchanges on one stream, the Agent's side and the
// Admin's, and ssh over one ControlMaster connection as the side-by-side
// road: what path_bench and ice_bench both measure.
//
// Requests on a stream: one byte and an 8-byte big-endian count. 'U': the
// Admin sends that many bytes and the Agent answers with the count it
// read; 'D': the Agent sends that many; 'E': that many exchanges of 64
// bytes, each echoed back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/fixture.h"
#include "bench/helpers.h"
#include "internal/base/io.h"
#include "internal/netio/conn.h"
#include "internal/platform/process.h"
#include "tests/peers/agent/agent.h"

namespace brantel::bench {

inline constexpr std::chrono::seconds kStreamLimit{600};
inline constexpr size_t kExchangeBytes = 64;

template <class T>
T must(base::Result<T> r, const std::string& what) {
  if (!r) Fail(what + ": " + r.error().Text());
  return std::move(*r);
}
inline void must(const base::Status& s, const std::string& what) {
  if (!s) Fail(what + ": " + s.error().Text());
}

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Built once, on first use, from the fixed seed 11, so every run sends the same 1 MiB of bytes;
// writeBytes and SSHMaster::Run both send it, repeated as often as the count needs.
inline const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> c = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937_64 rng(11);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return c;
}

// Big-endian: n = 0x0102 gives out[0..5] = 0, out[6] = 0x01, out[7] = 0x02; getCount below
// reverses it.
inline void putCount(uint8_t* out, uint64_t n) {
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
}
inline uint64_t getCount(const uint8_t* in) {
  uint64_t n = 0;
  for (int i = 0; i < 8; i++) n = n << 8 | in[i];
  return n;
}

// Sends the count in pieces of at most one chunk. For 2.5 MiB that is 1 MiB, 1 MiB, then 0.5 MiB.
// It stops at the first failed write and returns its status.
inline base::Status writeBytes(netio::Conn& c, uint64_t bytes) {
  const auto& data = chunk();
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
    if (auto st = base::WriteFull(c, std::span<const uint8_t>(data.data(), want)); !st) return st;
    sent += want;
  }
  return base::Ok();
}
// Each read is capped at what is still owed, so it never takes bytes past the count that belong to
// what follows on the stream.
inline base::Result<uint64_t> readBytes(netio::Conn& c, uint64_t bytes) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    auto n = c.Read(std::span<uint8_t>(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - got))));
    if (!n) return base::Fail(n.error());
    got += *n;
  }
  return got;
}

// The Agent's side of a request.
inline void serveBulk(const base::Context&, testagent::Report& report, netio::Conn& stream) {
  // One type byte, then the 8-byte count.
  uint8_t head[9];
  if (!base::ReadFull(stream, head)) return;  // the Admin closed unasked
  const uint64_t n = getCount(head + 1);
  if (head[0] == 'U') {
    auto got = readBytes(stream, n);
    if (!got) {
      report.error = "bulk up: " + got.error().Text();
      return;
    }
    // On success this is the full count, since readBytes returns only once the count is reached;
    // the Admin compares it with what it sent.
    uint8_t answer[8];
    putCount(answer, *got);
    (void)base::WriteFull(stream, answer);
  } else if (head[0] == 'E') {
    // Each exchange reads 64 bytes and writes them straight back; the first failed read or write
    // ends the request without a report.
    uint8_t buf[kExchangeBytes];
    for (uint64_t i = 0; i < n; i++)
      if (!base::ReadFull(stream, buf) || !base::WriteFull(stream, buf)) return;
  } else if (auto st = writeBytes(stream, n); !st) {
    // Any type byte other than 'U' or 'E' is served as a download of n bytes.
    report.error = "bulk down: " + st.error().Text();
  }
}

// The Admin's side on an authenticated stream.
inline void bulkUp(netio::Conn& s, uint64_t bytes, const std::string& road) {
  (void)s.SetDeadline(netio::Clock::now() + kStreamLimit);
  // The remaining eight bytes start at zero and are filled by putCount.
  uint8_t head[9] = {'U'};
  putCount(head + 1, bytes);
  must(base::WriteFull(s, head), road + ": request");
  // The data follows the request at once; the Agent's count is read only after every byte is sent.
  must(writeBytes(s, bytes), road + ": up");
  uint8_t answer[8];
  must(base::ReadFull(s, answer), road + ": the Agent's count");
  if (getCount(answer) != bytes)
    Fail(road + ": the Agent received " + std::to_string(getCount(answer)) + " of " + std::to_string(bytes) + " bytes");
}
inline void bulkDown(netio::Conn& s, uint64_t bytes, const std::string& road) {
  (void)s.SetDeadline(netio::Clock::now() + kStreamLimit);
  uint8_t head[9] = {'D'};
  putCount(head + 1, bytes);
  must(base::WriteFull(s, head), road + ": request");
  (void)must(readBytes(s, bytes), road + ": down");
}
// `rounds` exchanges of 64 bytes; the round trip of each in milliseconds.
inline std::vector<double> exchanges(netio::Conn& s, int rounds, const std::string& road) {
  (void)s.SetDeadline(netio::Clock::now() + kStreamLimit);
  uint8_t head[9] = {'E'};
  putCount(head + 1, static_cast<uint64_t>(rounds));
  must(base::WriteFull(s, head), road + ": request");
  std::vector<double> ms;
  uint8_t out[kExchangeBytes] = {}, in[kExchangeBytes];
  for (int i = 0; i < rounds; i++) {
    // The round index, modulo 256, tags each block, so an echo of a different block fails the
    // check below.
    out[0] = static_cast<uint8_t>(i);
    const auto start = std::chrono::steady_clock::now();
    must(base::WriteFull(s, out), road + ": exchange");
    must(base::ReadFull(s, in), road + ": exchange answer");
    // One round trip is the write plus the read of all 64 bytes back.
    ms.push_back(Millis(std::chrono::steady_clock::now() - start).count());
    if (in[0] != out[0]) Fail(road + ": the exchange came back changed");
  }
  return ms;
}

// ssh over one master connection; each run is one ssh process. `wrap`
// turns a command into the one that runs (inside a namespace, say).
class SSHMaster {
 public:
  using Wrap = std::function<platform::Command(platform::Command)>;
  // The master runs with -N, so no remote command. `-O check` is polled every 50 ms, up to 200
  // times (about 10 s), and a master that has already exited fails at once with its stderr. Every
  // ssh started here appends its stderr to err_.
  SSHMaster(Words options, std::string target, std::string control_path, Wrap wrap = {})
      : options_(std::move(options)), target_(std::move(target)), control_(std::move(control_path)),
        wrap_(std::move(wrap)) {
    master_ = start({"-N", "-o", "ControlMaster=yes", "-o", "ControlPersist=no"}, {}, platform::Stdio::Null());
    for (int i = 0; i < 200; i++) {
      auto check = start({"-O", "check"}, {}, platform::Stdio::Null());
      if (auto st = check.Wait(); st && st->Success()) return;
      if (auto ended = master_->TryWait(); ended && *ended) Fail("ssh master exited: " + ReadFile(err_));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail("the ssh master never answered: " + ReadFile(err_));
  }
  // Asks the master to exit through the control socket, then reaps it; an exception from starting
  // that ssh is caught so the destructor still reaches the Wait.
  ~SSHMaster() {
    try {
      (void)start({"-O", "exit"}, {}, platform::Stdio::Null()).Wait();
    } catch (const std::exception&) {
    }
    if (master_) (void)master_->Wait();
  }

  // Up: `wc -c` fed the bytes; down: `head -c N /dev/zero`.
  void Run(bool up, uint64_t bytes) {
    // Up counts on `wc -c` printing how many bytes it read; down has the remote side emit exactly
    // `bytes` zeros.
    const Words remote = up ? Words{"wc", "-c"} : Words{"head", "-c", std::to_string(bytes), "/dev/zero"};
    platform::Process p =
        start({"-o", "ControlMaster=no"}, remote, up ? platform::Stdio::Pipe() : platform::Stdio::Null());
    std::string out;
    if (up) {
      const auto& data = chunk();
      for (uint64_t sent = 0; sent < bytes;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        // A short write is counted by adding what was written, and the loop continues from there.
        const ssize_t w = ::write(p.Stdin().Get(), data.data(), want);
        if (w <= 0) Fail("ssh: the remote input closed after " + std::to_string(sent) + " bytes");
        sent += static_cast<uint64_t>(w);
      }
      // Closing the input gives the remote `wc` its end of input, so it prints its count and the
      // output below ends.
      p.Stdin().Reset();
    }
    // Drains standard output to the end. For down, `got` counts the bytes; for up, `out` keeps
    // wc's text.
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    for (;;) {
      const ssize_t r = ::read(p.Stdout().Get(), buf.data(), buf.size());
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
      if (up) out.append(buf.data(), static_cast<size_t>(r));
    }
    auto status = must(p.Wait(), "ssh: wait");
    if (!status.Success()) Fail("ssh exited " + std::to_string(status.Code) + ": " + ReadFile(err_));
    // For up, wc's decimal output, such as "536870912\n", becomes 536870912.
    const uint64_t moved = up ? std::strtoull(out.c_str(), nullptr, 10) : got;
    if (moved != bytes) Fail("ssh moved " + std::to_string(moved) + " of " + std::to_string(bytes) + " bytes");
  }

  // `rounds` exchanges of 64 bytes through a remote `cat`; milliseconds each.
  std::vector<double> Exchanges(int rounds) {
    // One ssh runs `cat` for all rounds, so each time covers only the round trip through a process
    // that is already running.
    platform::Process p = start({"-o", "ControlMaster=no"}, {"cat"}, platform::Stdio::Pipe());
    std::vector<double> ms;
    char out[kExchangeBytes] = {}, in[kExchangeBytes];
    for (int i = 0; i < rounds; i++) {
      out[0] = static_cast<char>(i);
      const auto start = std::chrono::steady_clock::now();
      if (::write(p.Stdin().Get(), out, sizeof out) != static_cast<ssize_t>(sizeof out)) Fail("ssh: exchange");
      // A pipe read can return fewer bytes than asked, so reading continues until all 64 have come
      // back.
      for (size_t got = 0; got < sizeof in;) {
        const ssize_t r = ::read(p.Stdout().Get(), in + got, sizeof in - got);
        if (r <= 0) Fail("ssh: the exchange ended: " + ReadFile(err_));
        got += static_cast<size_t>(r);
      }
      ms.push_back(Millis(std::chrono::steady_clock::now() - start).count());
    }
    // Closing the input ends `cat`; its exit status is not checked.
    p.Stdin().Reset();
    (void)p.Wait();
    return ms;
  }

 private:
  // ssh with the options, the control path, `extra`, the target and, when
  // given, a remote command whose output comes back in a pipe.
  platform::Process start(const Words& extra, const Words& remote, platform::Stdio in) {
    // Argument order: the options, ControlPath, `extra`, the target, then the remote command
    // words.
    platform::Command c;
    c.Program = "ssh";
    c.SearchPath = true;
    c.Args = options_;
    c.Args.insert(c.Args.end(), {"-o", "ControlPath=" + control_});
    c.Args.insert(c.Args.end(), extra.begin(), extra.end());
    c.Args.push_back(target_);
    c.Args.insert(c.Args.end(), remote.begin(), remote.end());
    c.Stdin = in;
    // Output is piped only when there is a remote command; the master and the `-O` commands have
    // none, so their output is discarded.
    c.Stdout = remote.empty() ? platform::Stdio::Null() : platform::Stdio::Pipe();
    c.Stderr = platform::Stdio::File(err_, O_WRONLY | O_CREAT | O_APPEND);
    // `wrap` receives the fully built command, so it can change any part of it.
    return must(platform::Process::Start(wrap_ ? wrap_(std::move(c)) : std::move(c)), "start ssh");
  }

  const Words options_;
  const std::string target_, control_;
  const Wrap wrap_;
  // This is built from control_, which must stay declared above it so that it is initialised
  // first.
  const std::string err_ = control_ + ".err";
  // Set by the constructor before the first check; the destructor reaps it only if it was set.
  std::optional<platform::Process> master_;
};

}  // namespace brantel::bench
