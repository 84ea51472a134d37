/*
 * Serves one privileged action for the test Agent. It reads a request from the stream, judges it
 * with its own rules, and either refuses it or runs a helper program through platform::RunCommand.
 * ServePrivileged builds a default response, fills it from the first matching branch of its
 * decision chain, then lets each configured fault override a field. The response is then written
 * with WriteRawText. AddPrivilegedFlags binds the command-line switches straight into the
 * PrivilegedConfig that ServePrivileged later reads, using OptionalFlag so that an unset switch
 * leaves its optional empty.
 */
#include "tests/peers/agent/privileged_agent.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <regex>
#include <type_traits>

#include "internal/platform/process.h"
#include "internal/protocol/protocol.h"
#include "tests/peers/agent/raw_text.h"
#include "tests/peers/agent/interrupt.h"

namespace brantel::testagent {
namespace {

// Used twice: as the per-run output limit handed to RunCommand, and again as the cap on standard
// output plus standard error combined.
constexpr size_t kMaxOutput = 49152;

// The Agent's own reading of a request, written from the message's rules
// rather than from the Admin's code, so that a mistake there shows here.
bool acceptable(const privileged::Request& r) {
  static const std::regex id("^[a-f0-9]{32}$");
  static const std::regex unit("^[A-Za-z0-9_.@:-]{1,128}\\.service$");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const bool tail = r.Action == "journal.tail";
  // A request that is accepted has these properties. It has version 1 and a 32-character lowercase
  // hex ID. Its nonce is 32 bytes. Its action is one of the three listed. Its resource is a
  // .service unit that does not start with '-', which the regex class alone would allow. It
  // expires after now but no more than 120 s ahead. For example, with now = 1000, ExpiresAtUnix
  // 1120 passes and 1121 fails. Limit must be 1–500 for journal.tail and exactly 0 for the other
  // two actions.
  return r.Version == 1 && std::regex_match(r.RequestID, id) && r.Nonce.size() == 32 &&
         (tail || r.Action == "service.status" || r.Action == "service.restart") &&
         std::regex_match(r.Resource, unit) && r.Resource[0] != '-' && r.ExpiresAtUnix > now &&
         r.ExpiresAtUnix <= now + 120 && (tail ? r.Limit >= 1 && r.Limit <= 500 : r.Limit == 0);
}

// The helper's result once it is in the shape of a response: exit code, both outputs, and whether
// anything was cut.
struct Ran {
  int32_t exit_code = 0;
  std::string out, err;
  bool truncated = false;
};

// Runs the helper to its end with no input, keeping at most kMaxOutput
// bytes of output in all (standard output first).
base::Result<Ran> runHelper(const base::Context& ctx, const std::string& helper, const privileged::Request& r) {
  platform::Command command;
  command.Program = helper;
  // The limit is always passed, even as "0" for the actions that ignore it, so the helper always
  // gets three arguments.
  command.Args = {r.Action, r.Resource, std::to_string(r.Limit)};
  command.Stdout = platform::Stdio::Pipe();
  command.Stderr = platform::Stdio::Pipe();
  platform::RunOptions options;
  options.OutputLimit = kMaxOutput;
  auto done = platform::RunCommand(ctx, command, options);
  if (!done) return base::Fail(base::Wrap("run " + helper, done.error()));
  Ran ran;
  ran.out = std::move(done->Out);
  ran.err = std::move(done->Err);
  ran.truncated = done->OutTruncated || done->ErrTruncated;
  // Standard output is kept whole and standard error takes the remainder. For example, 40000 bytes
  // of output with 20000 of error adds up to 60000, which is over 49152, so error is cut to 9152
  // bytes and truncated is set.
  if (ran.out.size() + ran.err.size() > kMaxOutput) {
    ran.err.resize(kMaxOutput - ran.out.size());
    ran.truncated = true;
  }
  const platform::ExitStatus& st = done->Status;
  // A signal takes priority over the code; for example, signal 9 is reported as 137.
  ran.exit_code = st.Signal != 0 ? 128 + st.Signal : st.Code;
  return ran;
}

// A flag that fills an optional: a text, or a number within T's range.
template <class T>
class OptionalFlag final : public base::FlagValue {
 public:
  explicit OptionalFlag(std::optional<T>* target) : target_(target) {}
  // Strings are taken as given. Numbers must parse completely within T, so "12x", "-1" for an
  // unsigned T, or "70000" for uint16_t all fail and leave the target unset.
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
  // An empty default text, since an unset optional has no value to show.
  std::string String() const override { return ""; }
  Kind ValueKind() const override { return std::is_same_v<T, std::string> ? Kind::kString : Kind::kInt; }

 private:
  std::optional<T>* target_;
};

template <class T>
void optionalVar(base::FlagSet& flags, std::optional<T>* target, std::string name, std::string usage) {
  flags.Var(std::make_unique<OptionalFlag<T>>(target), std::move(name), std::move(usage));
}

}  // namespace

void AddPrivilegedFlags(base::FlagSet& flags, PrivilegedConfig* config) {
  PrivilegedFaults& f = config->faults;
  flags.StringVar(&config->helper, "privileged-helper", "", "program run for privileged actions");
  optionalVar(flags, &f.refuse_code, "privileged-refuse", "refuse privileged actions with this code");
  optionalVar(flags, &f.exit_code, "privileged-exit-code", "report this exit code");
  optionalVar(flags, &f.stdout_size, "privileged-stdout-size", "send this many bytes of standard output");
  optionalVar(flags, &f.stderr_size, "privileged-stderr-size", "send this many bytes of standard error");
  optionalVar(flags, &f.stderr_text, "privileged-stderr", "send exactly this as standard error");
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
  // The silent fault never writes. It reads and discards until Read reports false, with an
  // Interrupt on the context held for that time, and on_silent is called first if set. The report
  // then has the request but no code and no error.
  if (f.silent) {
    Interrupt watch(ctx, stream);
    if (f.on_silent) f.on_silent("request");
    uint8_t buf[64];
    while (stream.Read(buf)) {
    }
    return report;
  }
  // Starts as a success at version 1 that echoes the request ID, with empty outputs and exit code
  // 0.
  privileged::Response resp{1, req.RequestID, true, "", 0, "", "", false};
  // The first matching branch decides the outcome. An invalid request is refused even if
  // --privileged-refuse is set, and the helper runs only when the request is valid, not refused,
  // and a helper is configured.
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
    auto ran = runHelper(ctx, config.helper, req);
    // True only when the helper actually ran to completion. A launch failure leaves it false and
    // reports executor_unavailable.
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
  // The overrides apply after every branch, refusals included. --privileged-stderr is applied
  // after --privileged-stderr-size, so it wins when both are given. Sizes fill with 'o' or 'e' and
  // bypass the kMaxOutput cut.
  if (f.exit_code) resp.ExitCode = *f.exit_code;
  if (f.stdout_size) resp.Stdout.assign(*f.stdout_size, 'o');
  if (f.stderr_size) resp.Stderr.assign(*f.stderr_size, 'e');
  if (f.stderr_text) resp.Stderr = *f.stderr_text;
  if (f.response_version) resp.Version = *f.response_version;
  if (f.response_request_id) resp.RequestID = *f.response_request_id;
  // Recorded before the write, so the report shows the code the Agent meant to send even if the
  // write fails.
  report.code = resp.Code;
  // The refusal code goes out as the switch gave it, UTF-8 or not.
  if (auto st = WriteRawText(stream, resp, {&privileged::Response::Code}); !st)
    report.error = "write response: " + st.error().Text();
  return report;
}

}  // namespace brantel::testagent
