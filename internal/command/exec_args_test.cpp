/*
 * Table tests for the exec and shell word parsers check defaults, exact bounds, and the usage
 * category, code and text of each rejection. Further tests cover the shared output budget of
 * limitWriter, including concurrent writers, the exact JSON envelope bytes written for exec, and
 * which descriptors execInput forwards as standard input.
 */
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/command/command_error.h"
#include "internal/command/internal.h"
#include "internal/command/terminal_cmd_internal.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

// One rejected word list and the error it must produce.
struct Failure {
  Args words;
  std::string code;
  std::string text;  // empty: only the code is checked
};

// Every parser rejection must carry usage category and exit code 64; the full text is compared
// only when the case gives one.
void expectUsage(const base::Error& err, const Failure& f) {
  const commandError* ce = FindCommandError(err);
  ASSERT_NE(ce, nullptr) << err.Text();
  EXPECT_EQ(ce->category, "usage");
  EXPECT_EQ(ce->code, f.code);
  EXPECT_EQ(ce->exitCode, 64);
  if (!f.text.empty()) {
    EXPECT_EQ(err.Text(), f.text);
  }
}

// 8388608 is 8 MiB. The connect timeout is derived from the lifetime, and here it is capped at 5
// minutes.
TEST(ExecArgs, Defaults) {
  auto o = parseExecArgs({"box", "--", "uname", "-a"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->device, "box");
  EXPECT_FALSE(o->json);
  EXPECT_FALSE(o->timing);
  EXPECT_EQ(o->configPath, "");
  EXPECT_EQ(o->timeout, 30min);
  EXPECT_EQ(o->maxOutput, 8388608);
  EXPECT_EQ(o->command, (Args{"uname", "-a"}));
  EXPECT_EQ(o->connectTimeout(), 5min);
}

// Single-dash, double-dash, separate-value and "=" forms are all accepted.
TEST(ExecArgs, Flags) {
  auto o = parseExecArgs({"box", "--json", "-timing", "--config=/c.json", "--timeout", "90s", "--max-output",
                          "67108864", "ls", "-l", "--", "x"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->json);
  EXPECT_TRUE(o->timing);
  EXPECT_EQ(o->configPath, "/c.json");
  EXPECT_EQ(o->timeout, 90s);
  EXPECT_EQ(o->connectTimeout(), 90s);
  EXPECT_EQ(o->maxOutput, 64 << 20);
  // The command starts at the first word that is not a flag.
  EXPECT_EQ(o->command, (Args{"ls", "-l", "--", "x"}));
  // 1 byte is the lowest accepted max output.
  auto one = parseExecArgs({"box", "--max-output", "1", "true"});
  ASSERT_TRUE(one) << one.error().Text();
  // A 6m lifetime still yields a 5m connect timeout; 90s above yields 90s, so the value is the
  // lifetime capped at 5 minutes.
  EXPECT_EQ(parseExecArgs({"box", "--timeout", "6m", "true"})->connectTimeout(), 5min);
}

TEST(ExecArgs, Failures) {
  const std::string usage =
      "usage: brantel exec DEVICE [--json] [--timing] [--config PATH] [--timeout DURATION] -- COMMAND [ARG ...]";
  const std::string bounds = "exec requires a command, a timeout up to 30m, and max output up to 64 MiB";
  // The first three cases fail before any flag parsing; the rest fail in parsing or in the bounds
  // check.
  const std::vector<Failure> cases = {
      {{}, "device_required", usage},
      {{""}, "device_required", usage},
      {{"--json", "box"}, "device_required", usage},
      {{"box", "--bogus", "--", "ls"}, "invalid_arguments", "flag provided but not defined: -bogus"},
      {{"box", "--help"}, "invalid_arguments", "flag: help requested"},
      {{"box", "--timeout", "soon", "ls"}, "invalid_arguments", ""},
      {{"box"}, "invalid_arguments", bounds},
      {{"box", "--json", "--"}, "invalid_arguments", bounds},
      {{"box", "--timeout", "31m", "ls"}, "invalid_arguments", bounds},
      {{"box", "--timeout", "0s", "ls"}, "invalid_arguments", bounds},
      {{"box", "--timeout", "-1s", "ls"}, "invalid_arguments", bounds},
      {{"box", "--max-output", "0", "ls"}, "invalid_arguments", bounds},
      {{"box", "--max-output", "67108865", "ls"}, "invalid_arguments", bounds},
  };
  for (const Failure& f : cases) {
    auto o = parseExecArgs(f.words);
    ASSERT_FALSE(o) << ::testing::PrintToString(f.words);
    expectUsage(o.error(), f);
  }
}

// A lone device word takes the defaults: a 30s connect timeout and a 30m lifetime.
TEST(ShellArgs, DeviceRoad) {
  auto o = parseShellArgs({"box"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->deviceRoad());
  EXPECT_EQ(o->connectTimeout, 30s);
  EXPECT_EQ(o->timeout, 30min);
  // The upper bounds of 5m and 30m are inclusive.
  auto set = parseShellArgs({"box", "--config", "/c.json", "--connect-timeout=5m", "--timeout", "30m"});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->configPath, "/c.json");
  EXPECT_EQ(set->connectTimeout, 5min);
}

// Without a device word, the relay session flags are parsed into `session`.
TEST(ShellArgs, ExplicitRoad) {
  auto o = parseShellArgs({"--relay", "wss://r/", "--route", "x", "--token-file", "/t"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_FALSE(o->deviceRoad());
  EXPECT_EQ(o->session.relayURL, "wss://r/");
  EXPECT_EQ(o->session.connectTimeout, 30s);
  // No relay: parsing succeeds and the client refuses it as a plain error.
  auto bare = parseShellArgs({});
  ASSERT_TRUE(bare);
  auto client = bare->session.client();
  ASSERT_FALSE(client);
  // The client's refusal is a plain error, not a usage command error.
  EXPECT_EQ(FindCommandError(client.error()), nullptr);
}

// Duration violations use the code invalid_duration, unlike the other rejections; 301s is just
// over the 5m connect limit.
TEST(ShellArgs, Failures) {
  const std::string usage =
      "usage: brantel shell DEVICE [--config PATH] [--connect-timeout DURATION] [--timeout DURATION]";
  const std::string durations = "shell requires connect timeout up to 5m and lifetime up to 30m";
  const std::vector<Failure> cases = {
      {{"box", "extra"}, "invalid_arguments", usage},
      {{"box", "--", "x"}, "invalid_arguments", usage},
      {{"--relay", "wss://r/", "word"}, "invalid_arguments", usage},
      {{"box", "--relay", "wss://r/"}, "invalid_arguments", "flag provided but not defined: -relay"},
      {{"--timeout", "1m"}, "invalid_arguments", "flag provided but not defined: -timeout"},
      {{"box", "-h"}, "invalid_arguments", "flag: help requested"},
      {{"box", "--timeout", "0s"}, "invalid_duration", durations},
      {{"box", "--timeout", "31m"}, "invalid_duration", durations},
      {{"box", "--connect-timeout", "0s"}, "invalid_duration", durations},
      {{"box", "--connect-timeout", "301s"}, "invalid_duration", durations},
  };
  for (const Failure& f : cases) {
    auto o = parseShellArgs(f.words);
    ASSERT_FALSE(o) << ::testing::PrintToString(f.words);
    expectUsage(o.error(), f);
  }
}

// Views a string's bytes for the writers without copying them.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// stdout and stderr writers share one 10-byte budget: 5 + 4 bytes fit, 2 more are refused, and 1
// still fits.
TEST(LimitWriter, SharedBudgetAllOrNothing) {
  auto limit = std::make_shared<sharedLimit>();
  limit->remaining = 10;
  auto out = std::make_shared<std::string>(), err = std::make_shared<std::string>();
  limitWriter stdout_w(out, limit), stderr_w(err, limit);
  ASSERT_EQ(stdout_w.Write(bytes("hello")).value(), 5u);
  ASSERT_EQ(stderr_w.Write(bytes("oops")).value(), 4u);
  auto over = stdout_w.Write(bytes("ab"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), errOutputLimit()));
  EXPECT_EQ(over.error().Text(), "remote output limit exceeded");
  EXPECT_EQ(*out, "hello");
  ASSERT_EQ(stdout_w.Write(bytes("!")).value(), 1u);
  EXPECT_EQ(*out, "hello!");
  EXPECT_EQ(*err, "oops");
  EXPECT_EQ(limit->remaining, 0);

  // 11 bytes against a budget of 10 are refused as a whole, and the budget stays at 10.
  auto single = std::make_shared<sharedLimit>();
  single->remaining = 10;
  limitWriter w(std::make_shared<std::string>(), single);
  EXPECT_FALSE(w.Write(bytes("01234567890")));
  EXPECT_EQ(single->remaining, 10);
}

// 400 writes of 3 bytes compete for 1000 bytes; exactly 333 of them fit, using 999 bytes and
// leaving 1.
TEST(LimitWriter, ConcurrentWritersNeverOverspend) {
  auto limit = std::make_shared<sharedLimit>();
  limit->remaining = 1000;
  auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>();
  auto run = [&](std::shared_ptr<std::string> target) {
    limitWriter w(target, limit);
    for (int i = 0; i < 200; ++i) (void)w.Write(bytes("abc"));
  };
  std::thread t1(run, a), t2(run, b);
  t1.join();
  t2.join();
  EXPECT_EQ(a->size() + b->size(), 999u);
  EXPECT_EQ(limit->remaining, 1);
}

// Keys appear in fixed order, an empty stderr is left out, and no error object is written when ok
// is true.
TEST(ExecEnvelope, OkAndRemoteExit) {
  adminconfig::DeviceConnection device;
  device.Subject = "Box";
  device.Instance = "i1";
  ExecResult r;
  r.SessionID = "00ff";
  r.Curve = "X25519MLKEM768";
  r.Profile = "p1";
  r.Stdout = "hi\n<b>";
  std::ostringstream ok;
  ASSERT_TRUE(writeExecEnvelope(ok, device, r));
  EXPECT_EQ(ok.str(),
            R"({"schema":"brantel.cli/v1","ok":true,"operation":"exec","device":{"subject":"Box","instance":"i1"},)"
            R"("result":{"session_id":"00ff","curve":"X25519MLKEM768","profile":"p1","exit_code":0,"signal":0,)"
            R"("stdout":"hi\n<b>"}})"
            "\n");

  // A signal alone, with exit code 0, turns ok to false and adds a remote_exit error.
  r.Stdout.clear();
  r.Stderr = "killed";
  r.Signal = 9;
  std::ostringstream signalled;
  ASSERT_TRUE(writeExecEnvelope(signalled, device, r));
  EXPECT_EQ(signalled.str(),
            R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","device":{"subject":"Box","instance":"i1"},)"
            R"("result":{"session_id":"00ff","curve":"X25519MLKEM768","profile":"p1","exit_code":0,"signal":9,)"
            R"("stderr":"killed"},"error":{"category":"remote","code":"remote_exit",)"
            R"("message":"remote command exited with code 0 signal 9","retryable":false}})"
            "\n");
}

// Reads until the first error, capped at 1024 bytes so an endless reader still returns; that error
// must be EOF.
std::string readAll(base::Reader& r) {
  std::string got;
  uint8_t buf[64];
  while (got.size() < 1024) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << n.error().Text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

// The write end is closed before reading, so the pipe reaches EOF after its 5 bytes.
TEST(ExecInput, PipesAreForwardedDevicesAreNot) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "input", 5), 5);
  ::close(p[1]);
  auto piped = execInput(p[0]);
  EXPECT_EQ(readAll(*piped), "input");
  ::close(p[0]);

  // /dev/zero would never end; as a character device it is not read at all.
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  auto dev = execInput(zero);
  EXPECT_EQ(readAll(*dev), "");
  ::close(zero);

  // 987654 is expected to be an unopened descriptor: fstat fails, and the input is empty.
  auto closed = execInput(987654);
  EXPECT_EQ(readAll(*closed), "");
}

}  // namespace
}  // namespace brantel::command
