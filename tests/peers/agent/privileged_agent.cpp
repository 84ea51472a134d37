#include "tests/peers/agent/privileged_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <regex>
#include <type_traits>

#include "internal/protocol/protocol.h"
#include "tests/peers/agent/interrupt.h"
#include "tests/peers/agent/spawn_defaults.h"

extern char** environ;

namespace brantel::testagent {
namespace {

constexpr size_t kMaxOutput = 49152;

// The Agent's own reading of a request, written from the message's rules
// rather than from the Admin's code, so that a mistake there shows here.
bool acceptable(const privileged::Request& r) {
  static const std::regex id("^[a-f0-9]{32}$");
  static const std::regex unit("^[A-Za-z0-9_.@:-]{1,128}\\.service$");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const bool tail = r.Action == "journal.tail";
  return r.Version == 1 && std::regex_match(r.RequestID, id) && r.Nonce.size() == 32 &&
         (tail || r.Action == "service.status" || r.Action == "service.restart") &&
         std::regex_match(r.Resource, unit) && r.Resource[0] != '-' && r.ExpiresAtUnix > now &&
         r.ExpiresAtUnix <= now + 120 && (tail ? r.Limit >= 1 && r.Limit <= 500 : r.Limit == 0);
}

struct Ran {
  int32_t exit_code = 0;
  std::string out, err;
  bool truncated = false;
};

// Reads both pipes to their ends together, so that neither can stall the
// helper, keeping at most kMaxOutput bytes in all (standard output first).
void collect(int out_fd, int err_fd, Ran& ran) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      const size_t room = kMaxOutput - std::min(kMaxOutput, ran.out.size() + ran.err.size());
      const size_t keep = std::min(room, static_cast<size_t>(n));
      into[i]->append(buf, keep);
      if (keep < static_cast<size_t>(n)) ran.truncated = true;
    }
  }
}

base::Result<Ran> runHelper(const std::string& helper, const privileged::Request& r) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return base::Fail(base::ErrnoError(errno, "pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  initDefaultSignalsAttr(&attr);
  std::string limit = std::to_string(r.Limit);
  std::string program = helper, action = r.Action, unit = r.Resource;
  char* argv[] = {program.data(), action.data(), unit.data(), limit.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, helper.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  if (rc == 0) collect(out[0], err[0], ran);
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) return base::Fail(base::ErrnoError(rc, "start " + helper));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return ran;
}

// A flag that fills an optional: a text, or a number within T's range.
template <class T>
class optionalFlag final : public base::FlagValue {
 public:
  explicit optionalFlag(std::optional<T>* target) : target_(target) {}
  base::Status Set(std::string_view text) override {
    if constexpr (std::is_same_v<T, std::string>) {
      *target_ = std::string(text);
    } else {
      T v{};
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) return base::Fail("parse error");
      *target_ = v;
    }
    return base::Ok();
  }
  std::string String() const override { return ""; }
  Kind ValueKind() const override { return std::is_same_v<T, std::string> ? Kind::kString : Kind::kInt; }

 private:
  std::optional<T>* target_;
};

template <class T>
void optionalVar(base::FlagSet& flags, std::optional<T>* target, std::string name, std::string usage) {
  flags.Var(std::make_unique<optionalFlag<T>>(target), std::move(name), std::move(usage));
}

}  // namespace

void AddPrivilegedFlags(base::FlagSet& flags, PrivilegedConfig* config) {
  PrivilegedFaults& f = config->faults;
  flags.StringVar(&config->helper, "privileged-helper", "", "program run for privileged actions");
  optionalVar(flags, &f.refuse_code, "privileged-refuse", "refuse privileged actions with this code");
  optionalVar(flags, &f.exit_code, "privileged-exit-code", "report this exit code");
  optionalVar(flags, &f.stdout_size, "privileged-stdout-size", "send this many bytes of standard output");
  optionalVar(flags, &f.stderr_size, "privileged-stderr-size", "send this many bytes of standard error");
  optionalVar(flags, &f.response_version, "privileged-response-version", "answer with this version");
  optionalVar(flags, &f.response_request_id, "privileged-request-id", "answer with this request identifier");
  flags.BoolVar(&f.silent, "privileged-silent", false, "never answer privileged action requests");
}

PrivilegedReport ServePrivileged(const base::Context& ctx, netio::Conn& stream, const PrivilegedConfig& config) {
  PrivilegedReport report;
  const PrivilegedFaults& f = config.faults;
  if (auto st = protocol::Read(stream, report.request); !st) {
    report.error = "read request: " + st.error().Text();
    return report;
  }
  const privileged::Request& req = report.request;
  if (f.silent) {
    Interrupt watch(ctx, stream);
    uint8_t buf[64];
    while (stream.Read(buf)) {
    }
    return report;
  }
  privileged::Response resp{1, req.RequestID, true, "", 0, "", "", false};
  if (!acceptable(req)) {
    resp.OK = false;
    resp.Code = "invalid_request";
  } else if (f.refuse_code) {
    resp.OK = false;
    resp.Code = *f.refuse_code;
  } else if (config.helper.empty()) {
    resp.OK = false;
    resp.Code = "helper_unavailable";
  } else {
    auto ran = runHelper(config.helper, req);
    report.ran_helper = bool(ran);
    if (!ran) {
      report.error = ran.error().Text();
      resp.OK = false;
      resp.Code = "executor_unavailable";
    } else {
      resp.ExitCode = ran->exit_code;
      resp.Stdout = std::move(ran->out);
      resp.Stderr = std::move(ran->err);
      resp.Truncated = ran->truncated;
    }
  }
  if (f.exit_code) resp.ExitCode = *f.exit_code;
  if (f.stdout_size) resp.Stdout.assign(*f.stdout_size, 'o');
  if (f.stderr_size) resp.Stderr.assign(*f.stderr_size, 'e');
  if (f.response_version) resp.Version = *f.response_version;
  if (f.response_request_id) resp.RequestID = *f.response_request_id;
  report.code = resp.Code;
  if (auto st = protocol::Write(stream, resp); !st) report.error = "write response: " + st.error().Text();
  return report;
}

}  // namespace brantel::testagent
