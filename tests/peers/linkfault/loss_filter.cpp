// brantel-test-loss DEVICE PERCENT: drops PERCENT of the packets leaving
// DEVICE (in the caller's network namespace) with a BPF classifier in
// direct-action mode on the device's clsact egress hook, replacing the one
// set before. The device must already carry a clsact qdisc.
//
// The classifier is assembled here rather than compiled: it is five
// instructions (draw a 32-bit random number, drop below a threshold), and
// this keeps the tests free of a BPF compiler and of libbpf. The kernels we
// run on have no netem and no gact action, so a direct-action classifier is
// the way left to drop in tc. It is attached over rtnetlink, as
// "tc filter replace dev DEVICE egress prio 1 handle 1 bpf da" would.
#include <arpa/inet.h>
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bpf_insn insn(uint8_t code, uint8_t dst, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// Drops when a uniform 32-bit draw lies below threshold; threshold 2^32
// (every packet) needs no draw.
std::vector<bpf_insn> lossProgram(uint64_t threshold) {
  const bpf_insn pass = insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, TC_ACT_OK);
  const bpf_insn drop = insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, TC_ACT_SHOT);
  const bpf_insn exit = insn(BPF_JMP | BPF_EXIT, 0, 0, 0);
  if (threshold >= (uint64_t{1} << 32)) return {drop, exit};
  return {
      insn(BPF_JMP | BPF_CALL, 0, 0, BPF_FUNC_get_prandom_u32),
      // Unsigned 32-bit compare: the immediate is taken as u32.
      insn(BPF_JMP32 | BPF_JLT | BPF_K, BPF_REG_0, 2, static_cast<int32_t>(static_cast<uint32_t>(threshold))),
      pass, exit, drop, exit,
  };
}

int loadProgram(const std::vector<bpf_insn>& program, std::string& log) {
  log.assign(4096, '\0');
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SCHED_CLS;
  attr.insns = reinterpret_cast<uintptr_t>(program.data());
  attr.insn_cnt = static_cast<uint32_t>(program.size());
  attr.license = reinterpret_cast<uintptr_t>("GPL");
  attr.log_buf = reinterpret_cast<uintptr_t>(log.data());
  attr.log_size = static_cast<uint32_t>(log.size());
  attr.log_level = 1;
  int fd = static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
  log.resize(std::strlen(log.c_str()));
  return fd;
}

void addAttr(std::vector<char>& msg, uint16_t type, const void* data, size_t len) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  a.rta_type = type;
  size_t at = msg.size();
  msg.resize(at + RTA_ALIGN(a.rta_len), '\0');
  std::memcpy(msg.data() + at, &a, sizeof a);
  if (len) std::memcpy(msg.data() + at + RTA_LENGTH(0), data, len);
}

// Returns 0 or the kernel's negative errno.
int attachEgress(unsigned ifindex, int prog_fd) {
  std::vector<char> msg(NLMSG_LENGTH(sizeof(tcmsg)), '\0');
  tcmsg tc{};
  tc.tcm_family = AF_UNSPEC;
  tc.tcm_ifindex = static_cast<int>(ifindex);
  tc.tcm_handle = 1;
  tc.tcm_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS);
  tc.tcm_info = TC_H_MAKE(1u << 16, htons(ETH_P_ALL));
  std::memcpy(msg.data() + NLMSG_HDRLEN, &tc, sizeof tc);
  addAttr(msg, TCA_KIND, "bpf", 4);
  size_t options_at = msg.size();
  addAttr(msg, TCA_OPTIONS | NLA_F_NESTED, nullptr, 0);
  uint32_t fd = static_cast<uint32_t>(prog_fd);
  addAttr(msg, TCA_BPF_FD, &fd, sizeof fd);
  addAttr(msg, TCA_BPF_NAME, "brantel-loss", sizeof "brantel-loss");
  uint32_t flags = TCA_BPF_FLAG_ACT_DIRECT;
  addAttr(msg, TCA_BPF_FLAGS, &flags, sizeof flags);
  auto* options = reinterpret_cast<rtattr*>(msg.data() + options_at);
  options->rta_len = static_cast<unsigned short>(msg.size() - options_at);

  auto* hdr = reinterpret_cast<nlmsghdr*>(msg.data());
  hdr->nlmsg_len = static_cast<uint32_t>(msg.size());
  hdr->nlmsg_type = RTM_NEWTFILTER;
  hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  hdr->nlmsg_seq = 1;

  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return -errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    close(sock);
    return -e;
  }
  char reply[8192];
  ssize_t n = recv(sock, reply, sizeof reply, 0);
  int e = errno;
  close(sock);
  if (n < 0) return -e;
  auto* answer = reinterpret_cast<nlmsghdr*>(reply);
  if (!NLMSG_OK(answer, static_cast<unsigned>(n)) || answer->nlmsg_type != NLMSG_ERROR) return -EPROTO;
  return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(answer))->error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brantel-test-loss DEVICE PERCENT\n");
    return 2;
  }
  char* end = nullptr;
  double percent = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !(percent > 0) || percent > 100) {
    std::fprintf(stderr, "brantel-test-loss: percent must lie in (0, 100], got \"%s\"\n", argv[2]);
    return 2;
  }
  unsigned ifindex = if_nametoindex(argv[1]);
  if (ifindex == 0) {
    std::fprintf(stderr, "brantel-test-loss: no device %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  uint64_t threshold = percent >= 100 ? uint64_t{1} << 32
                                      : static_cast<uint64_t>(std::llround(percent / 100.0 * 4294967296.0));
  std::string log;
  int prog = loadProgram(lossProgram(threshold), log);
  if (prog < 0) {
    std::fprintf(stderr, "brantel-test-loss: load classifier: %s\n%s\n", std::strerror(errno), log.c_str());
    return 1;
  }
  int err = attachEgress(ifindex, prog);
  close(prog);  // the filter keeps its own reference
  if (err != 0) {
    std::fprintf(stderr, "brantel-test-loss: attach to %s egress: %s\n", argv[1], std::strerror(-err));
    return 1;
  }
  return 0;
}
