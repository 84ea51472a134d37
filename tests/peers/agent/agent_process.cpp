/*
 * Runs the test agent either to completion or as a long-lived "serve" child, and turns the child's
 * standard output into a queue of parsed JSON report lines. Start spawns the child, keeps its
 * stdout descriptor and starts a reader thread. ReadLines appends each complete line to lines_
 * under mu_ and wakes waiters, and Next takes the first line with a wanted event. Stop signals and
 * reaps the child, joins the reader and only then closes the descriptor.
 */
#include "tests/peers/agent/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace brantel::testagent {

std::string AgentProgram() { return BRANTEL_TEST_AGENT; }

namespace {

// "brantel-test-agent <args>" with input from /dev/null, standard output to
// the caller and standard error to the test's own.
platform::Command agentCommand(const std::vector<std::string>& args) {
  platform::Command c;
  c.Program = AgentProgram();
  c.Args = args;
  c.Stdin = platform::Stdio::Null();
  // Standard error is left unset, so it stays the test's own. Standard output is piped, so
  // RunAgent can quote it and AgentProcess can read reports from it.
  c.Stdout = platform::Stdio::Pipe();
  return c;
}

}  // namespace

base::Status RunAgent(const std::vector<std::string>& args) {
  auto r = platform::RunCommand(base::Background(), agentCommand(args));
  if (!r) return base::Fail(base::Wrap("spawn " + AgentProgram(), r.error()));
  // A program that spawned but exited non-zero fails with its captured output, not with a spawn
  // error.
  if (!r->Status.Success()) return base::Fail("brantel-test-agent failed: " + r->Out);
  return base::Ok();
}

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(const std::vector<std::string>& args,
                                                                const Wrap& wrap) {
  // The subcommand goes first: Start({"--x"}) runs "brantel-test-agent serve --x".
  std::vector<std::string> full{"serve"};
  full.insert(full.end(), args.begin(), args.end());
  // wrap gets the complete command and may replace it; an empty wrap runs the command unchanged.
  auto process = platform::Process::Start(wrap ? wrap(agentCommand(full)) : agentCommand(full));
  if (!process) return base::Fail(base::Wrap("spawn " + AgentProgram(), process.error()));
  std::unique_ptr<AgentProcess> p(new AgentProcess());
  p->process_.emplace(std::move(*process));
  // The descriptor is taken from the process's stdout so the reader can use it; Stop closes it.
  p->out_fd_ = p->process_->Stdout().Release();
  // The thread holds a raw pointer, so the object must outlive it; the destructor's Stop joins it
  // first.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLines(); });
  return p;
}

void AgentProcess::ReadLines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    // A read interrupted by a signal is retried. End of file or any other error ends the loop and
    // sets eof_.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A partial line waits in pending until its newline arrives; trailing bytes without a newline
    // are never reported.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // With exceptions off, non-JSON gives a discarded value. That line is kept as a "garbage"
      // event with its raw text.
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard lk(mu_);
      lines_.push_back(j.is_discarded() ? nlohmann::json{{"event", "garbage"}, {"line", line}} : j);
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> AgentProcess::Next(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<nlohmann::json> found;
  // The predicate runs before waiting and on each wakeup. It removes only the first line with the
  // wanted event and returns true at eof_ even without a match.
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->value("event", "") == event) {
        found = *it;
        lines_.erase(it);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

void AgentProcess::Stop() {
  if (process_) {
    (void)process_->Signal(SIGTERM);
    auto [grace, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    (void)process_->Wait(grace);  // SIGKILL when the grace ends
    cancel();
    // Resetting process_ makes a second Stop skip the signal and the wait.
    process_.reset();
  }
  // The join comes after the wait because the reader runs until the child's stdout ends.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

AgentProcess::~AgentProcess() { Stop(); }

}  // namespace brantel::testagent
