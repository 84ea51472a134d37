// brantel-test-delay --delay-ms N NS_A DEV_A NS_B DEV_B: joins two TUN
// devices, DEV_A in network namespace NS_A and DEV_B in NS_B (both made
// beforehand with "ip tuntap add ... mode tun"), into one link that holds
// every packet for N ms (a decimal number) in each direction. Packets keep their order; a
// direction holding more than kQueueLimit packets drops new ones, as a full
// interface queue would. Prints "ready" once both devices are attached and
// runs until it is signalled.
//
// The kernels we run on have no netem, so the tests delay in user space.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kQueueLimit = 16384;
constexpr size_t kMaxPacket = 65536;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "brantel-test-delay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Attaches to the TUN device `dev` of namespace `ns`; the thread returns to
// `home` afterwards, the descriptor stays bound to the device.
int attach(int home, const std::string& ns, const std::string& dev) {
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) die("open namespace " + ns);
  if (setns(target, CLONE_NEWNET) != 0) die("enter namespace " + ns);
  close(target);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("attach " + ns + "/" + dev);
  if (setns(home, CLONE_NEWNET) != 0) die("return to the first namespace");
  return fd;
}

struct Held {
  Clock::time_point due;
  std::vector<char> packet;
};

struct Direction {
  int from, to;
  std::deque<Held> queue;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::strcmp(argv[1], "--delay-ms") != 0) {
    std::fprintf(stderr, "usage: brantel-test-delay --delay-ms N NS_A DEV_A NS_B DEV_B\n");
    return 2;
  }
  // Fractions of a millisecond too: a link of half another's delay.
  char* end = nullptr;
  double ms = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !(ms >= 0 && ms <= 10000)) {
    std::fprintf(stderr, "brantel-test-delay: delay must be 0..10000 ms\n");
    return 2;
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) die("open own namespace");
  int a = attach(home, argv[3], argv[4]);
  int b = attach(home, argv[5], argv[6]);
  close(home);
  std::printf("ready\n");
  std::fflush(stdout);

  Direction dirs[2] = {{a, b, {}}, {b, a, {}}};
  std::vector<char> buf(kMaxPacket);
  for (;;) {
    auto now = Clock::now();
    for (auto& d : dirs) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        // A write the device cannot take is a lost packet, as on a wire.
        (void)!write(d.to, d.queue.front().packet.data(), d.queue.front().packet.size());
        d.queue.pop_front();
      }
    }
    // Sleep until the next packet is due, to the nanosecond: a millisecond
    // poll would add up to a millisecond per packet.
    std::optional<Clock::duration> wait;
    for (auto& d : dirs) {
      if (d.queue.empty()) continue;
      auto left = d.queue.front().due - now;
      if (!wait || left < *wait) wait = left;
    }
    timespec ts{};
    if (wait) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (ppoll(fds, 2, wait ? &ts : nullptr, nullptr) < 0 && errno != EINTR) die("poll");
    now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        ssize_t n = read(dirs[i].from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (dirs[i].queue.size() >= kQueueLimit) continue;
        dirs[i].queue.push_back({now + delay, std::vector<char>(buf.data(), buf.data() + n)});
      }
    }
  }
}
