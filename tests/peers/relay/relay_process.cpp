/*
 * Runs the test relay (the Node script or the fast C++ relay) and the openssl steps it needs as
 * child processes, each working in a fresh directory under TMPDIR or /tmp. Start makes a
 * certificate authority and a server certificate in the relay's directory, launches the chosen
 * relay with its log going to relay.log, and polls the port file the relay writes until a port
 * appears or 30 s pass. The relay's directory also holds requests.jsonl, which RequestLog reads
 * back, and port.listening, which Listen waits for after SIGUSR1. Stop and the destructor end the
 * process; the destructor also removes the directory.
 */
#include "tests/peers/relay/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brantel::testpeers {

namespace {

// A file that cannot be opened reads as an empty string, which Start's port poll takes to mean the
// relay has not written its port yet.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv[0] from PATH with stdout and stderr going to `log_path`.
base::Result<platform::Process> Spawn(const std::vector<std::string>& argv, const std::string& log_path,
                                      const std::vector<std::string>& extra_env = {},
                                      const std::function<platform::Command(platform::Command)>& wrap = {}) {
  platform::Command c;
  c.Program = argv[0];
  c.Args.assign(argv.begin() + 1, argv.end());
  c.SearchPath = true;
  // The child gets this process's whole environment, with extra_env appended after it.
  c.Env.emplace();
  for (char** e = environ; *e; ++e) c.Env->emplace_back(*e);
  c.Env->insert(c.Env->end(), extra_env.begin(), extra_env.end());
  c.Stdin = platform::Stdio::Null();
  c.Stdout = platform::Stdio::File(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  c.Stderr = c.Stdout;
  // The wrapper runs last, so it sees and may rewrite every setting made above.
  if (wrap) c = wrap(std::move(c));
  auto p = platform::Process::Start(c);
  if (!p) return base::Fail(base::Wrap("spawn " + argv[0], p.error()));
  return p;
}

std::string TempDir() {
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                     "/brantel-relay-XXXXXX";
  // mkdtemp fills in the Xs in place; on failure the empty result tells callers to report errno.
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

}  // namespace

const char* RelayKindName(RelayKind kind) { return kind == RelayKind::Fast ? "fast" : "node"; }

base::Status RunProgram(const std::vector<std::string>& argv) {
  // Each run gets its own directory, so its output holds only this program's lines; the directory
  // is removed on every path below.
  std::string dir = TempDir();
  if (dir.empty()) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  const std::string log = dir + "/output";
  auto process = Spawn(argv, log);
  if (!process) {
    std::filesystem::remove_all(dir);
    return base::Fail(process.error());
  }
  auto status = process->Wait();
  const std::string output = ReadWhole(log);
  std::filesystem::remove_all(dir);
  if (status && status->Success()) return base::Ok();
  // A Wait that failed reports its own error text; otherwise the exit code and signal are both
  // given, since either can be the cause.
  const std::string how = !status ? status.error().Text()
                                  : "exit " + std::to_string(status->Code) + ", signal " + std::to_string(status->Signal);
  return base::Fail(argv[0] + " failed (" + how + "): " + output);
}

base::Status MakeTestCertificates(const std::string& dir, const std::vector<std::string>& more_ips) {
  const std::string ext = dir + "/server.ext";
  {
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost";
    for (const auto& ip : more_ips) out << ",IP:" << ip;
    out << "\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // A self-signed CA, then a server key and request, then the server certificate signed by that CA
  // with the extensions above; each step needs the files of the one before.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "3", "-subj", "/CN=brantel test relay CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "3", "-extfile", ext},
  };
  // Stops at the first failing step, whose output is already in the error.
  for (const auto& step : steps)
    if (auto st = RunProgram(step); !st) return st;
  return base::Ok();
}

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(const RelayOptions& options) {
  // On any failure below, returning destroys relay, and its destructor stops the process and
  // removes dir_.
  std::unique_ptr<RelayProcess> relay(new RelayProcess());
  relay->options_ = options;
  relay->dir_ = TempDir();
  if (relay->dir_.empty()) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  const std::string& dir = relay->dir_;
  std::vector<std::string> more_ips;
  if (options.listen != "127.0.0.1") more_ips.push_back(options.listen);
  if (auto st = MakeTestCertificates(dir, more_ips); !st) return base::Fail(st.error());

  std::vector<std::string> argv;
  std::vector<std::string> env;
  if (options.kind == RelayKind::Fast) {
    // The fast relay implements only the normal path, so any misbehaviour switch, other listen
    // address or wrapper is refused rather than silently ignored.
    if (options.refuse_status || options.no_subprotocol || options.split_marker || options.bad_marker ||
        !options.after_marker.empty() || options.echo || options.listen_delay_ms || options.listen_on_signal ||
        options.listen != "127.0.0.1" || options.wrap)
      return base::Fail("the fast test relay has no switches besides the token");
    argv = {BRANTEL_FAST_RELAY, "--cert",  dir + "/server.pem", "--key",      dir + "/server.key",
            "--port-file",      dir + "/port", "--token",        options.token, "--log-file", dir + "/requests.jsonl"};
  } else {
    argv = {"node",        BRANTEL_RELAY_SCRIPT, "--cert",      dir + "/server.pem",
            "--key",       dir + "/server.key",  "--port-file", dir + "/port",
            "--token",     options.token,        "--log-file",  dir + "/requests.jsonl"};
    if (options.refuse_status) argv.insert(argv.end(), {"--refuse-status", std::to_string(options.refuse_status)});
    if (options.no_subprotocol) argv.push_back("--no-subprotocol");
    if (options.split_marker) argv.push_back("--split-marker");
    if (options.bad_marker) argv.push_back("--bad-marker");
    if (!options.after_marker.empty()) argv.insert(argv.end(), {"--after-marker", options.after_marker});
    if (options.echo) argv.push_back("--echo");
    if (options.listen_delay_ms)
      argv.insert(argv.end(), {"--listen-delay-ms", std::to_string(options.listen_delay_ms)});
    if (options.listen_on_signal) argv.push_back("--listen-on-signal");
    if (options.listen != "127.0.0.1") argv.insert(argv.end(), {"--listen", options.listen});
    // Lets the script find the modules it requires.
    env.push_back(std::string("NODE_PATH=") + BRANTEL_NODE_MODULES);
  }

  auto process = Spawn(argv, dir + "/relay.log", env, options.wrap);
  if (!process) return base::Fail(process.error());
  relay->process_.emplace(std::move(*process));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string port = ReadWhole(dir + "/port");
    if (!port.empty()) {
      relay->port_ = std::atoi(port.c_str());
      return relay;
    }
    // A TryWait error counts as an exit, as does a real one; either way the log explains the
    // failure.
    if (auto ended = relay->process_->TryWait(); !ended || *ended) {
      relay->process_.reset();
      return base::Fail("test relay exited early: " + ReadWhole(dir + "/relay.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still held here, so the destructor terminates it.
  return base::Fail("test relay did not start within 30 s: " + ReadWhole(dir + "/relay.log"));
}

RelayProcess::~RelayProcess() {
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string RelayProcess::CAPem() const { return ReadWhole(CAFile()); }

std::string RelayProcess::URL() const {
  return "wss://" + options_.listen + ":" + std::to_string(port_) + "/v1/connect";
}

std::vector<std::string> RelayProcess::RequestLog() const {
  std::vector<std::string> out;
  std::istringstream in(ReadWhole(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

base::Status RelayProcess::Listen() {
  if (!process_) return base::Fail("test relay is not running");
  // SIGUSR1 asks a relay started with listen_on_signal to begin listening; it confirms by creating
  // the marker file polled below.
  if (auto st = process_->Signal(SIGUSR1); !st) return st;
  const std::string marker = dir_ + "/port.listening";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(marker)) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail("test relay did not listen within 30 s: " + ReadWhole(dir_ + "/relay.log"));
}

void RelayProcess::Stop() {
  if (!process_) return;
  (void)process_->Signal(SIGTERM);
  auto [grace, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  (void)process_->Wait(grace);  // SIGKILL when the grace ends
  cancel();
  // Clearing process_ makes a second Stop, such as the destructor's, return at once.
  process_.reset();
}

}  // namespace brantel::testpeers
