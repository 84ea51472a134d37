/*
 * Runs a Node companion script as a child process, optionally as another uid through setpriv, and
 * shares a fresh temporary directory with it for its ready, log, call-log and mode files. Start
 * waits up to 30 s for the ready file. The test then steers the companion by writing mode.json and
 * reads back the calls it logged, one line each. Stop sends SIGTERM and escalates to SIGKILL after
 * 5 s; the destructor stops the companion and removes the directory.
 */
#include "tests/peers/companion/companion_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeWhole(const std::string& path, const std::string& body) {
  // Writes a sibling file, makes it world-readable, then renames it over the target, so the
  // companion never reads a half-written mode file.
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << body;
  ::chmod(tmp.c_str(), 0644);
  std::filesystem::rename(tmp, path);
}

}  // namespace

base::Result<std::unique_ptr<CompanionProcess>> CompanionProcess::Start(const CompanionOptions& options) {
  std::unique_ptr<CompanionProcess> c(new CompanionProcess());
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                     "/brantel-companion-XXXXXX";
  // mkdtemp rewrites the XXXXXX suffix in place, which is why tmpl is passed through data() and
  // then kept as the directory name.
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  c->dir_ = tmpl;
  // Another user must be able to write its files here, and to read the
  // script, which the checkout may not let it (a clone in a private
  // directory): it runs a copy from here. The script needs nothing but
  // Node's own modules.
  std::string script = BRANTEL_COMPANION_SCRIPT;
  // A uid of zero or more runs the companion as that user, so the directory is opened to all
  // writers and the script is copied in.
  if (options.uid >= 0) {
    ::chmod(c->dir_.c_str(), 0777);
    const std::string copy = c->dir_ + "/companion.js";
    std::error_code copied;
    std::filesystem::copy_file(script, copy, copied);
    if (copied) return base::Fail("copy test companion: " + copied.message());
    ::chmod(copy.c_str(), 0644);
    script = copy;
  }
  std::error_code ec;
  // Errors are ignored here. The chmod to 0700 then limits the endpoint directory to its owner.
  std::filesystem::create_directories(options.endpointDir, ec);
  ::chmod(options.endpointDir.c_str(), 0700);

  std::vector<std::string> argv;
  if (options.uid >= 0) {
    const std::string id = std::to_string(options.uid);
    // setpriv comes first, so everything appended below becomes the command it runs under the new
    // uid and gid.
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  argv.insert(argv.end(), {"node", script, "--ready-file", c->dir_ + "/ready", "--log-file",
                           c->dir_ + "/calls.jsonl", "--mode-file", c->dir_ + "/mode.json"});
  if (options.tcp) argv.push_back("--tcp");
  else argv.insert(argv.end(), {"--unix", options.endpointDir + "/access.sock"});
  if (options.writeEndpoint) argv.insert(argv.end(), {"--endpoint-file", options.endpointDir + "/endpoint.json"});

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log = c->dir_ + "/companion.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin reads /dev/null, and stdout is appended to the log. The dup2 must follow the open so
  // that stderr copies the log descriptor.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&c->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    c->pid_ = -1;
    return base::Fail(base::ErrnoError(rc, "spawn " + argv[0]));
  }

  // Polls every 10 ms. A ready file holding "unix" gives port 0; any other text is parsed with
  // atoi, which also yields 0 for non-numeric text.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const std::string ready = readWhole(c->dir_ + "/ready");
    if (!ready.empty()) {
      c->port_ = ready == "unix" ? 0 : std::atoi(ready.c_str());
      return c;
    }
    int status = 0;
    // An early exit is reaped here, so pid_ becomes -1 and the destructor of c will not signal a
    // reused pid. On the timeout path pid_ stays set, so the destructor still stops the child.
    if (::waitpid(c->pid_, &status, WNOHANG) == c->pid_) {
      c->pid_ = -1;
      return base::Fail("test companion exited early: " + readWhole(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail("test companion did not start within 30 s: " + readWhole(log));
}

CompanionProcess::~CompanionProcess() {
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void CompanionProcess::SetMode(const std::string& json) const {
  // An empty string removes the mode file instead of writing an empty one.
  if (json.empty()) std::filesystem::remove(dir_ + "/mode.json");
  else writeWhole(dir_ + "/mode.json", json);
}

std::vector<std::string> CompanionProcess::Calls() const {
  std::vector<std::string> out;
  // A missing call log reads as an empty string, so Calls returns no entries.
  std::istringstream in(readWhole(dir_ + "/calls.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void CompanionProcess::ClearCalls() const { std::filesystem::remove(dir_ + "/calls.jsonl"); }

void CompanionProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR, such as the child already being reaped, ends the wait
    // without sending SIGKILL.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Resetting pid_ makes a second Stop, including the one in the destructor, do nothing.
  pid_ = -1;
}

}  // namespace brantel::testpeers
