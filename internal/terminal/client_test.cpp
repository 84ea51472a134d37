/*
 * Tests RunClient against an in-process test Agent, reached over a socket pair, whose report
 * records the open request, the message types the Admin sent, the input bytes and any resizes.
 * RunAgainstAgent fills in capture writers and -1 terminal descriptors, runs the client on the
 * caller's thread while the Agent serves on another, and then checks that the input sender let go
 * of standard input. The cases cover exec round trips and defaults, input split into messages near
 * the size limit, requests refused before anything is sent, faults of the Agent, the end of the
 * caller's context at several points, and interactive shells under a pseudo-terminal, where raw
 * mode and window sizes are checked.
 */
#include "internal/terminal/client.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing_io.h"
#include "internal/netio/socket.h"
#include "internal/platform/signals.h"
#include "internal/platform/terminal.h"
#include "internal/protocol/protocol.h"
#include "internal/terminal/internal.h"
#include "tests/peers/agent/held.h"
#include "tests/peers/agent/terminal_agent.h"

namespace brantel::terminal {
namespace {

using namespace std::chrono_literals;
using testagent::TerminalConfig;
using testagent::TerminalReport;

// Before main, so that every thread has SIGWINCH blocked.
const bool kSignalsReady = platform::InitSignals().has_value();

// Given both to ShellInfo and to the Agent in RunAgainstAgent, so a faultless Agent's response
// names the authenticated session.
const std::string kSessionID = "00112233445566778899aabbccddeeff";

session::Info ShellInfo() {
  session::Info info;
  info.SessionID = kSessionID;
  info.StreamType = std::string(session::kStreamShell);
  return info;
}

using StringReader = base::TestStringReader;
using Capture = base::TestStringWriter;

// Each write fails with a fixed error, so the test can check that RunClient returns a local write
// failure unchanged rather than wrapped.
class FailingWriter final : public base::Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t>) override { return base::Fail(base::Error("exec output limit exceeded")); }
};

// A pipe whose read end is standard input; it blocks until written or closed.
struct Pipe {
  // -1 marks a closed end, which makes closeWrite safe to call twice.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds[0]);
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  // An FdReader, so the input sender polls the descriptor and the end of the run stops its wait
  // even though nothing is ever written.
  std::shared_ptr<base::Reader> reader() { return std::make_shared<platform::FdReader>(fds[0]); }
};

// The input sender has let go of standard input: RunClient ended it before
// returning, even one still waiting for input. `others` is the number of
// references the test itself holds.
void ExpectReleased(const std::shared_ptr<base::Reader>& in, long others = 1) {
  // The sender's thread holds its own reference until it ends; once RunClient has joined it, only
  // the test's references remain.
  EXPECT_EQ(in.use_count(), others) << "the input sender outlived the run";
}

struct Outcome {
  // Starts as a failure so that a test reading an Outcome that never ran sees an error, not a
  // status.
  Result<ExitStatus> result = base::Fail("not run");
  TerminalReport report;
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Capture> err = std::make_shared<Capture>();
};

// Runs RunClient against the in-process Agent over a socket pair.
Outcome RunAgainstAgent(const TerminalConfig& config, ClientOptions options, const base::Context& ctx = base::Background(),
                        session::Info info = ShellInfo()) {
  Outcome o;
  std::shared_ptr<base::Reader> in = options.Stdin;
  // Example: the caller's options, the by-value parameter and `in` each hold one, so the count is
  // 3 and held is 2; the parameter's reference moves into RunClient, so 2 must remain afterwards.
  const long held = in.use_count() - 1;  // all but the one RunClient takes over
  auto pair = netio::SocketPair();
  EXPECT_TRUE(pair);
  auto [admin, agent] = *pair;
  // The Agent's own limit, so a stuck exchange still ends the peer thread.
  auto [agent_ctx, stop_agent] = base::WithTimeout(base::Background(), 120s);
  std::thread peer([&, agent = agent, agent_ctx = agent_ctx] {
    o.report = testagent::ServeTerminal(agent_ctx, *agent, kSessionID, config);
    (void)agent->Close();
  });
  if (!options.Stdout) options.Stdout = o.out;
  if (!options.Stderr) options.Stderr = o.err;
  // -1 is no terminal, so these runs are never interactive unless a test passes real descriptors.
  if (!options.InputTerminal) options.InputTerminal = -1;
  if (!options.OutputTerminal) options.OutputTerminal = -1;
  o.result = RunClient(ctx, admin, info, std::move(options));
  (void)admin->Close();
  peer.join();
  stop_agent();
  // Checked only when the test supplied its own reader; otherwise there is nothing to count.
  if (in) ExpectReleased(in, held);
  return o;
}

// Input comes from a string, so the sender meets the end of input after it and sends "eof".
ClientOptions Exec(std::string stdin_text, std::vector<std::string> command = {"cat"}) {
  ClientOptions o;
  o.Stdin = std::make_shared<StringReader>(std::move(stdin_text));
  o.Command = std::move(command);
  return o;
}

TEST(RunClient, ExecRoundTrip) {
  ::setenv("TERM", "vt220", 1);
  TerminalConfig config;
  config.preamble_stdout = "out:";
  config.preamble_stderr = "err:";
  config.exit_code = 3;
  config.exit_signal = 0;
  int accepted = 0;
  auto options = Exec("hello", {"sh", "-c", "cat"});
  options.OnAccept = [&] { ++accepted; };
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(*o.result, (ExitStatus{3, 0}));
  EXPECT_EQ(accepted, 1);
  // The Agent writes its preambles first and then echoes the input, as "cat" does.
  EXPECT_EQ(o.out->Text(), "out:hello");
  EXPECT_EQ(o.err->Text(), "err:");
  EXPECT_EQ(o.report.error, "");
  // Standard input, then its end, then the acknowledgement of the exec exit, in the order the
  // Agent saw them.
  EXPECT_EQ(o.report.types, (std::vector<std::string>{"input", "eof", "exit-ack"}));
  const OpenRequest& req = o.report.request;
  EXPECT_EQ(req.Version, kExecVersion);
  EXPECT_EQ(req.Mode, "exec");
  EXPECT_EQ(req.Command, (std::vector<std::string>{"sh", "-c", "cat"}));
  EXPECT_EQ(req.Term, "vt220");
  EXPECT_EQ(req.Rows, 24u);
  EXPECT_EQ(req.Cols, 80u);
  EXPECT_TRUE(isRequestID(req.RequestID));
}

TEST(RunClient, ExecDefaultsAndEmptyInput) {
  ::unsetenv("TERM");
  TerminalConfig config;
  config.exit_signal = 9;
  auto options = Exec("");
  // Cols stays 0, so fillDefaults replaces both with 24 by 80 and the 50 is dropped.
  options.Rows = 50;  // used only with both set
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(*o.result, (ExitStatus{0, 9}));
  // Empty input yields no "input" message: the first read already reports the end.
  EXPECT_EQ(o.report.types, (std::vector<std::string>{"eof", "exit-ack"}));
  EXPECT_EQ(o.report.request.Term, "xterm-256color");
  EXPECT_EQ(o.report.request.Rows, 24u);
  EXPECT_EQ(o.report.request.Cols, 80u);

  options = Exec("");
  options.Rows = 50;
  options.Cols = 132;
  options.Term = "screen";
  o = RunAgainstAgent(config, options);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.report.request.Term, "screen");
  EXPECT_EQ(o.report.request.Rows, 50u);
  EXPECT_EQ(o.report.request.Cols, 132u);
}

TEST(RunClient, ExecOfARealProcess) {
  TerminalConfig config;
  config.program = testagent::TerminalProgram::kProcess;
  Outcome o = RunAgainstAgent(config, Exec("hi", {"sh", "-c", "cat; echo err >&2; exit 4"}));
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(*o.result, (ExitStatus{4, 0}));
  EXPECT_EQ(o.out->Text(), "hi");
  EXPECT_EQ(o.err->Text(), "err\n");
  EXPECT_EQ(o.report.error, "");
  EXPECT_EQ(o.report.types, (std::vector<std::string>{"input", "eof", "exit-ack"}));

  // A process killed by a signal reports code 0 and the signal's number.
  o = RunAgainstAgent(config, Exec("", {"sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(*o.result, (ExitStatus{0, SIGTERM}));
}

TEST(RunClient, LargeInputIsChunked) {
  // 40000 bytes at the limit of 16384 per message makes three messages.
  std::string input(40000, 'x');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Outcome o = RunAgainstAgent(TerminalConfig{}, Exec(input));
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.report.input, input);
  EXPECT_EQ(o.out->Text(), input);
  // 16384 + 16384 + 7232: no chunk above the limit.
  EXPECT_EQ(o.report.types, (std::vector<std::string>{"input", "input", "input", "eof", "exit-ack"}));
}

// Standard input that hands out at most `chunk` bytes per read.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return base::Fail(base::ErrEOF());
    // The read gives the smallest of the caller's room, what is left and the chunk size.
    const size_t n = std::min({buf.size(), text_.size() - pos_, chunk_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(RunClient, BulkDataArrivesWholeAndInOrderBothWays) {
  // Standard input in reads of `chunk` bytes goes up to a real "cat", whose
  // output comes back down; the input's end is passed on (half-close) and
  // the exchange closes as usual.
  struct Case {
    size_t size, chunk;
  };
  // Sizes sit around one message (16384) and four messages (65536); 300001 is larger than the
  // sender's buffer of 16 messages (262144 bytes), so it needs at least two reads, and a chunk of
  // 1 << 20 is capped by that buffer.
  const Case cases[] = {{0, 1},          {1, 1},         {16383, 16383}, {16384, 16384}, {16385, 7},
                        {65537, 65537},  {65536, 20000}, {300001, 4099}, {300001, 1 << 20}};
  TerminalConfig config;
  config.program = testagent::TerminalProgram::kProcess;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk);
    std::string input(c.size, '\0');
    // The byte depends on the position and, every 2048 bytes, on a higher part of it, so a lost,
    // doubled or reordered chunk changes the output; at i = 2048 it is 2048*7 + 1, whose low byte
    // is 1.
    for (size_t i = 0; i < c.size; ++i) input[i] = static_cast<char>(i * 7 + (i >> 11));
    ClientOptions options;
    options.Stdin = std::make_shared<ChunkReader>(input, c.chunk);
    options.Command = {"cat"};
    Outcome o = RunAgainstAgent(config, options);
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(*o.result, (ExitStatus{0, 0}));
    // Compared with == so that a failure prints only the size, not the whole text.
    EXPECT_TRUE(o.out->Text() == input) << o.out->Text().size();
    EXPECT_TRUE(o.report.input == input) << o.report.input.size();
    EXPECT_EQ(o.report.error, "");
    ASSERT_GE(o.report.types.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(o.report.types.end() - 2, o.report.types.end()),
              (std::vector<std::string>{"eof", "exit-ack"}));
    // Every message before those carried input, in at least as many
    // messages as the size limit asks for.
    const size_t inputs = o.report.types.size() - 2;
    // Rounded-up division: 300001 bytes need at least (300001 + 16383) / 16384 = 19 messages, and
    // 0 bytes need none.
    EXPECT_GE(inputs, (c.size + kMaxInputChunk - 1) / kMaxInputChunk);
    for (size_t i = 0; i < inputs; ++i) EXPECT_EQ(o.report.types[i], "input");
  }
}

TEST(RunClient, OutputAndErrorKeepTheirOrderInOneWriter) {
  TerminalConfig config;
  config.preamble_stdout = "out:";
  config.preamble_stderr = "err:";
  auto options = Exec("hello");
  auto both = std::make_shared<Capture>();
  options.Stdout = both;
  options.Stderr = both;
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  // Held standard output is handed over before standard error is written, so "out:" stays ahead of
  // "err:" in one writer.
  EXPECT_EQ(both->Text(), "out:err:hello");
}

TEST(RunClient, RefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string term;
    std::vector<std::string> command;
    session::Info info;
    const char* want;
  };
  session::Info other = ShellInfo();
  // Any stream type but "shell" is refused before fillDefaults runs.
  other.StreamType = "file";
  const Case cases[] = {
      {"term with space", "xterm 256", {"ls"}, ShellInfo(), "invalid terminal type"},
      {"term too long", std::string(65, 'x'), {"ls"}, ShellInfo(), "invalid terminal type"},
      {"empty first argument", "xterm", {"", "ls"}, ShellInfo(), "invalid exec argument"},
      {"too many arguments", "xterm", std::vector<std::string>(257, "a"), ShellInfo(), "invalid exec command"},
      {"not a shell stream", "xterm", {"ls"}, other, "secure session is not a shell stream"},
  };
  for (const Case& c : cases) {
    auto pair = netio::SocketPair();
    ASSERT_TRUE(pair);
    auto [admin, agent] = *pair;
    auto options = Exec("");
    options.Term = c.term;
    options.Command = c.command;
    options.InputTerminal = options.OutputTerminal = -1;
    // Every case fails in RunClient's checks, before the open request is written.
    auto r = RunClient(base::Background(), admin, c.info, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    (void)admin->Close();
    uint8_t b;
    // The Admin's end is closed and nothing was written to it, so the Agent's first read finds the
    // end of the stream.
    auto n = agent->Read({&b, 1});  // nothing was sent
    ASSERT_FALSE(n) << c.name;
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF())) << c.name;
  }
}

TEST(RunClient, CommandNearTheLimitFailsWhenSent) {
  // Valid by the rules, but the request no longer fits one frame.
  auto options = Exec("", {std::string(65536, 'a')});
  Outcome o = RunAgainstAgent(TerminalConfig{}, options);
  ASSERT_FALSE(o.result);
  // rfind at position 0 tests that the text starts with the prefix.
  EXPECT_EQ(o.result.error().Text().rfind("send shell open request: ", 0), 0u) << o.result.error().Text();
}

TEST(RunClient, AgentFaults) {
  struct Case {
    const char* name;
    void (*fault)(testagent::TerminalFaults&);
    const char* want;
  };
  const Case cases[] = {
      {"other session", [](auto& f) { f.response_session_id = "ffffffffffffffffffffffffffffffff"; },
       "shell open response does not match the authenticated session"},
      {"other session in a refusal",
       [](auto& f) {
         // Set but empty still counts as a fault: the session is checked before Accepted, so a
         // refusal with the wrong session reports the mismatch, not the denial.
         f.response_session_id = "";
         f.refuse = true;
         f.reason_code = "busy";
       },
       "shell open response does not match the authenticated session"},
      {"other request", [](auto& f) { f.response_request_id = "0123456789abcdef0123456789abcdef"; },
       "shell open response does not match the authenticated session"},
      {"other version", [](auto& f) { f.response_version = 1; },
       "shell open response does not match the authenticated session"},
      {"refused", [](auto& f) {
         f.refuse = true;
         f.reason_code = "shell-disabled";
       }, "shell request denied: shell-disabled"},
      {"refused without reason", [](auto& f) { f.refuse = true; }, "shell request denied: "},
      {"oversized output", [](auto& f) { f.oversized_output = true; }, "invalid shell output message"},
      {"empty output", [](auto& f) { f.empty_output = true; }, "invalid shell output message"},
      {"exit with data", [](auto& f) { f.exit_with_data = true; }, "invalid shell exit message"},
      {"unknown type", [](auto& f) { f.unknown_type = "bell"; }, "unknown shell server message"},
      {"message version", [](auto& f) { f.message_version = 2; }, "unsupported shell message version"},
      {"confirmation without exit", [](auto& f) { f.confirm_without_exit = true; },
       "unexpected exec exit confirmation"},
      {"duplicate exit", [](auto& f) { f.duplicate_exit = true; }, "received duplicate exec exit"},
      {"output after exit", [](auto& f) { f.output_after_exit = true; }, "received stdout after exec exit"},
      {"stderr after exit", [](auto& f) { f.stderr_after_exit = true; }, "received stderr after exec exit"},
  };
  for (const Case& c : cases) {
    TerminalConfig config;
    // Each case sets one kind of fault on a fresh config.
    c.fault(config.faults);
    bool accepted = false;
    auto options = Exec("in");
    options.OnAccept = [&] { accepted = true; };
    Outcome o = RunAgainstAgent(config, options);
    ASSERT_FALSE(o.result) << c.name;
    EXPECT_EQ(o.result.error().Text(), c.want) << c.name;
    // OnAccept runs only after a response that matches the session and accepts; every fault of the
    // response or a refusal must leave it uncalled.
    EXPECT_EQ(accepted, !config.faults.refuse && !config.faults.response_session_id &&
                            !config.faults.response_request_id && !config.faults.response_version)
        << c.name;
  }
}

TEST(RunClient, OutputWriteFailureIsReturnedAsItIs) {
  TerminalConfig config;
  config.preamble_stdout = "x";
  auto options = Exec("");
  // The preamble "x" gives the Agent output to send, whose write then fails.
  options.Stdout = std::make_shared<FailingWriter>();
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Text(), "exec output limit exceeded");
}

TEST(RunClient, ContextEndUnblocksTheSession) {
  {  // no confirmation ever comes: the time-out ends the read, on virtual
     // time once the Agent holds the Admin
    testagent::Held held;
    TerminalConfig config;
    config.faults.never_confirm = true;
    // The Agent signals through the hook once it holds the Admin without an answer; only then does
    // the timer move the fake clock.
    config.faults.on_silent = held.Hook();
    base::FakeSteadyClock clock;
    auto [root, cancel_root] = base::WithClock(base::Background(), clock);
    auto [ctx, cancel] = base::WithTimeout(root, 3s);
    bool was_held = false;
    std::thread timer([&] {
      was_held = held.Wait();
      // Advancing the fake clock by the full 3 s makes the derived context's deadline pass, which
      // pulls the stream's deadline in and fails the blocked read.
      clock.Advance(3s);
    });
    Outcome o = RunAgainstAgent(config, Exec(""), ctx);
    timer.join();
    cancel();
    EXPECT_TRUE(was_held);
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(base::Is(o.result.error(), base::ErrDeadlineExceeded())) << o.result.error().Text();
    // ContextErrorOr swaps the stream's failure for the context's error, wrapped with the step
    // that failed.
    EXPECT_EQ(o.result.error().Text(), "read shell stream: context deadline exceeded");
  }
  {  // the Agent never answers the open request
    TerminalConfig config;
    config.faults.silent_open = true;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread later([cancel = cancel] {
      // Canceled while RunClient waits for the open response; the response's own 15 s limit has
      // not yet run out.
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    Outcome o = RunAgainstAgent(config, Exec(""), ctx);
    later.join();
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "read shell open response: context canceled");
  }
}

// A stream on which the caller's context ends just as the open response's
// read deadline is being set, from inside that call: the pull-in comes while
// the read deadline is going on, and that read deadline must not undo it.
class CancelAtOpenRead final : public netio::Conn {
 public:
  CancelAtOpenRead(std::shared_ptr<netio::Conn> c, base::CancelFunc cancel)
      : c_(std::move(c)), cancel_(std::move(cancel)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  Status Close() override { return c_->Close(); }
  Status SetDeadline(netio::TimePoint t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(netio::TimePoint t) override {
    // A non-zero time is the open response's read deadline being set; exchange makes cancel run
    // only the first time.
    if (t != netio::TimePoint{} && !cancelled_.exchange(true)) cancel_();
    return c_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(netio::TimePoint t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<netio::Conn> c_;
  // The cancel of the caller's context, as returned by WithCancel in the test.
  const base::CancelFunc cancel_;
  std::atomic<bool> cancelled_{false};
};

TEST(RunClient, AContextEndingAsTheOpenResponseIsAwaitedStillEndsTheRead) {
  TerminalConfig config;
  config.faults.silent_open = true;
  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair);
  auto [admin, agent] = *pair;
  auto [agent_ctx, stop_agent] = base::WithTimeout(base::Background(), 120s);
  std::thread peer([&, agent = agent, agent_ctx = agent_ctx] {
    (void)testagent::ServeTerminal(agent_ctx, *agent, kSessionID, config);
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // RunClient gets the wrapper, so cancelling and setting the read deadline happen in the same
  // call.
  auto stream = std::make_shared<CancelAtOpenRead>(admin, cancel);
  ClientOptions options = Exec("");
  options.Stdout = std::make_shared<Capture>();
  options.Stderr = std::make_shared<Capture>();
  options.InputTerminal = -1;
  options.OutputTerminal = -1;
  // The silent Agent never answers: only the pulled-in deadline ends the
  // read, well before the Agent's own 120 s; the open response's 15 s
  // would end it too, so the watcher's deadline must come last.
  std::atomic<bool> done{false}, cut{false};
  std::thread guard([&, agent = agent] {
    // 1200 times 10 ms is 12 s, which ends before the open response's 15 s.
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) {  // 12 s: cut the stream rather than wait for the 15 s
      cut = true;
      (void)agent->Close();
    }
  });
  auto result = RunClient(ctx, stream, ShellInfo(), std::move(options));
  done = true;
  guard.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "read shell open response: context canceled");
  // A cut stream would also end the read, but with another error; `cut` tells the two apart.
  EXPECT_FALSE(cut) << "the read went on after the context had ended";
  stop_agent();
  (void)admin->Close();
  peer.join();
}

TEST(RunClient, ShellEndsAtTheFirstExitWithoutAcknowledgement) {
  TerminalConfig config;
  config.faults.exit_at_once = true;
  config.exit_code = 5;
  // With no command and -1 terminals the run is a non-interactive shell.
  Pipe in;  // never written: the input sender waits for input until the run ends
  ClientOptions options;
  options.Stdin = in.reader();
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(*o.result, (ExitStatus{5, 0}));
  EXPECT_EQ(o.report.request.Version, kShellVersion);
  EXPECT_EQ(o.report.request.Mode, "");
  EXPECT_TRUE(o.report.request.Command.empty());
  // The pipe is never written or closed, so no input or "eof" goes out, and a shell sends no
  // "exit-ack".
  EXPECT_EQ(o.report.types, std::vector<std::string>{});
}

TEST(RunClient, SenderErrorWinsOverTheReadFailure) {
  // Standard input fails; the Agent then waits for more and the time-out
  // ends the read: the sender's error is what the caller sees. The
  // time-out runs from the failed read, so a slow start cannot use it up.
  class Broken final : public base::Reader {
   public:
    explicit Broken(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
    Result<size_t> Read(std::span<uint8_t>) override {
      // Started only by the first read, so the 300 ms count from the failure and not from the
      // start of the test.
      if (!timeout_.joinable())
        timeout_ = std::jthread([cancel = cancel_] {
          std::this_thread::sleep_for(300ms);
          cancel();
        });
      // The sender puts this error in the queue; when the cancel later fails the stream read,
      // RunClient finds the queued error first and returns it.
      return base::Fail(base::Error("read stdin: input/output error"));
    }

   private:
    base::CancelFunc cancel_;
    std::jthread timeout_;
  };
  TerminalConfig config;
  auto options = Exec("");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  options.Stdin = std::make_shared<Broken>(cancel);
  Outcome o = RunAgainstAgent(config, options, ctx);
  cancel();
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Text(), "read stdin: input/output error");
}

// ---------------------------------------------------------------------------
// Interactive shells under a pseudo-terminal.

struct Pty {
  int master = -1;
  int slave = -1;
  // The slave side stands in for the user's terminal; the master side plays the user and reads
  // what is shown.
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

termios ModeOf(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

// Compares only the four flag words; the control characters are not checked.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// Drains what the client writes to the terminal, so that it never blocks,
// and keeps it for the test to wait on.
class Drain {
 public:
  explicit Drain(int fd)
      : t_([this, fd](std::stop_token st) {
          char buf[4096];
          while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            // A 50 ms poll lets the loop see the stop request; a read that ends or fails ends the
            // thread.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lk(mu_);
            seen_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
          }
        }) {}
  bool WaitFor(std::string_view text) {
    std::unique_lock lk(mu_);
    // Waits up to 60 s for the text to have been seen anywhere in what was read so far.
    return cv_.wait_for(lk, 60s, [&] { return seen_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  std::jthread t_;
};

TEST(RunClientInteractive, RawModeResizeAndRestore) {
  ASSERT_TRUE(kSignalsReady);
  Pty pty;
  // Set before the run, so the open request carries 30 rows and 100 columns read from the
  // terminal.
  ASSERT_TRUE(platform::SetWindowSize(pty.master, {30, 100}));
  const termios before = ModeOf(pty.slave);

  auto pair = netio::SocketPair();
  ASSERT_TRUE(pair);
  auto [admin, agent] = *pair;
  TerminalConfig config;
  // The Agent ends the session with code 7 once it gets a resize, so the run ends only if a resize
  // arrives.
  config.exit_on_resize = true;
  config.exit_code = 7;
  TerminalReport report;
  std::thread peer([&, agent = agent] {
    report = testagent::ServeTerminal(base::Background(), *agent, kSessionID, config);
    (void)agent->Close();
  });
  ClientOptions options;
  options.Stdin = std::make_shared<platform::FdReader>(pty.slave);
  options.Stdout = std::make_shared<platform::FdWriter>(pty.slave);
  options.Stderr = options.Stdout;
  options.InputTerminal = pty.slave;
  options.OutputTerminal = pty.slave;
  std::optional<termios> during;
  std::atomic<bool> done{false};
  Drain drain(pty.master);
  // The user: once raw mode is on, type one byte without a newline (only
  // raw mode passes it on at once); when its echo is back, change the size
  // and signal the window change until the session ends.
  std::thread user([&] {
    // Up to 1200 times 50 ms for ICANON to go off, which shows that RunClient has entered raw
    // mode.
    for (int i = 0; i < 1200 && !done; ++i) {
      termios t = ModeOf(pty.slave);
      if (!(t.c_lflag & ICANON)) {
        during = t;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!during) return;
    // Without a newline, the byte reaches the sender at once only in raw mode.
    ASSERT_EQ(::write(pty.master, "a", 1), 1);
    if (!drain.WaitFor("a")) return;
    ASSERT_TRUE(platform::SetWindowSize(pty.master, {40, 120}));
    for (int i = 0; i < 600 && !done; ++i) {
      ::kill(::getpid(), SIGWINCH);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto r = RunClient(base::Background(), admin, ShellInfo(), options);
  done = true;
  peer.join();
  user.join();
  // The sender waited on the pty with poll, so the end of the run released it.
  ExpectReleased(options.Stdin);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (ExitStatus{7, 0}));
  EXPECT_EQ(report.request.Rows, 30u);
  EXPECT_EQ(report.request.Cols, 100u);
  ASSERT_TRUE(during.has_value());
  // Raw mode turns local echo off; what the test saw echoed came back through the Agent.
  EXPECT_FALSE(during->c_lflag & ECHO);
  ASSERT_FALSE(report.resizes.empty());
  EXPECT_EQ(report.resizes.back(), (std::pair<uint32_t, uint32_t>{40, 120}));
  EXPECT_EQ(report.input.substr(0, 1), "a");
  // RawMode restores the terminal when RunClient returns.
  EXPECT_TRUE(SameMode(ModeOf(pty.slave), before));
  (void)admin->Close();
}

TEST(RunClientInteractive, RawModeRestoredOnFailure) {
  Pty pty;
  const termios before = ModeOf(pty.slave);
  TerminalConfig config;
  // Output that goes to the pty before the bad exit message; Drain reads it so the write never
  // blocks.
  config.preamble_stdout = std::string(64, 'z');
  config.faults.exit_with_data = true;
  config.faults.exit_at_once = true;
  Drain drain(pty.master);
  ClientOptions options;
  // A StringReader is not an FdReader, so the sender reads it at once without polling.
  options.Stdin = std::make_shared<StringReader>("");
  options.Stdout = std::make_shared<platform::FdWriter>(pty.slave);
  options.InputTerminal = pty.slave;
  options.OutputTerminal = pty.slave;
  Outcome o = RunAgainstAgent(config, options);
  ASSERT_FALSE(o.result);
  // The failure comes after raw mode was entered, which still must be undone.
  EXPECT_EQ(o.result.error().Text(), "invalid shell exit message");
  EXPECT_TRUE(SameMode(ModeOf(pty.slave), before));
}

}  // namespace
}  // namespace brantel::terminal
