// Runs a program the way a user or a script would and captures what it
// shows: standard output, standard error and the exit status. Used by every
// end-to-end test that drives the real brantel executable.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brantel::e2e {

using Environment = std::map<std::string, std::string>;

struct RunOptions {
  // The program's whole environment: nothing is inherited implicitly (see
  // BaseEnvironment).
  Environment env{};
  // Written to standard input, which is then closed; without it standard
  // input is /dev/null.
  std::optional<std::string> input{};
  // Standard output is a pipe whose reader is already gone, as when the
  // program's output is piped into a command that has exited.
  bool outputReaderGone = false;
  // Working directory; empty keeps the current one.
  std::string cwd{};
  // The program is killed (SIGKILL) when it runs longer.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timedOut = false;
  // The spawn itself failed (the program is missing, ...).
  std::string spawnError;
};

// Starts `program` with `args` (without the program path) and waits for it.
// The child starts with default signal dispositions and an empty mask,
// whatever the calling process has set (our programs block signals in
// every thread).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// The variables every run keeps from the test's own environment: PATH and
// the sanitizers' options.
Environment BaseEnvironment();

// The brantel executable under test: $BRANTEL_BIN when set, else the one in
// the build directory.
std::string BrantelBinary();

// A private home directory for one test, removed at the end: HOME and
// XDG_CONFIG_HOME point into it, so nothing of the user's is read.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }
  std::string ConfigDir() const { return path_ + "/.config"; }
  // The default desktop configuration file.
  std::string DesktopConfigPath() const { return ConfigDir() + "/brantel/desktop/config.json"; }
  // Writes `body` to `relative` (inside the home) with `mode`, making the
  // parent directories (0700); returns the absolute path.
  std::string WriteFile(const std::string& relative, const std::string& body, unsigned mode = 0600) const;
  // BaseEnvironment with HOME and XDG_CONFIG_HOME set to this home.
  Environment Env() const;

 private:
  std::string path_;
};

// Runs brantel with the words in a private environment.
RunResult RunBrantel(const std::vector<std::string>& args, const Environment& env,
                     std::optional<std::string> input = std::nullopt);

}  // namespace brantel::e2e
