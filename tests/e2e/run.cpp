/*
 * Spawns programs for end-to-end tests and collects their output: RunProgram starts a program with
 * an environment built only from its options, optional input, piped standard output and error, and
 * a timeout. It can also give the child a standard output whose reader is already gone.
 * BaseEnvironment and TempHome::Env build the environment; TempHome creates a private temporary
 * home, writes files into it and removes it on destruction. RunBrantel joins these with
 * BrantelBinary to run the CLI under test.
 */
#include "tests/e2e/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/platform/process.h"

namespace brantel::e2e {
namespace {
namespace fs = std::filesystem;
}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  platform::Command command;
  command.Program = program;
  command.Args = args;
  // Engages an explicit environment list, filled only from options.env as KEY=VALUE entries.
  command.Env.emplace();
  for (const auto& [k, v] : options.env) command.Env->push_back(k + "=" + v);
  command.Dir = options.cwd;
  // Standard input is a pipe only when input is given, otherwise a null stream.
  command.Stdin = options.input ? platform::Stdio::Pipe() : platform::Stdio::Null();
  command.Stdout = platform::Stdio::Pipe();
  command.Stderr = platform::Stdio::Pipe();
  base::UniqueFd gone_writer;
  if (options.outputReaderGone) {
    int fds[2];
    // The read end is closed at once, so the child's standard output is a pipe with no reader;
    // gone_writer holds the write end open until return.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    ::close(fds[0]);
    gone_writer.Reset(fds[1]);
    command.Stdout = platform::Stdio::Fd(gone_writer.Get());
  }
  platform::RunOptions run;
  if (options.input) run.Input = *options.input;
  // Sets the output limit to the largest size_t, so no finite cap applies.
  run.OutputLimit = std::numeric_limits<std::size_t>::max();

  // The context ends after options.timeout; a child still running then is killed, which shows as
  // timedOut.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options.timeout);
  auto done = platform::RunCommand(ctx, command, run);
  cancel();
  // On a spawn failure only spawnError is set, and the other fields keep their defaults.
  if (!done) {
    result.spawnError = "spawn " + program + ": " + done.error().Text();
    return result;
  }
  result.out = std::move(done->Out);
  result.err = std::move(done->Err);
  result.exitCode = done->Status.Code;
  result.signal = done->Status.Signal;
  result.timedOut = done->Status.KilledOnContextEnd;
  return result;
}

Environment BaseEnvironment() {
  Environment env;
  // Only PATH and the sanitizer options pass from the test's environment; every other variable is
  // dropped.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

std::string BrantelBinary() {
  // A non-empty BRANTEL_BIN overrides the build directory's binary; an empty value is treated as
  // unset.
  if (const char* bin = std::getenv("BRANTEL_BIN"); bin && *bin) return bin;
  return std::string(BRANTEL_BINARY_DIR) + "/brantel";
}

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "brantel-e2e.XXXXXX").string();
  // mkdtemp replaces the XXXXXX suffix in place, which is why tmpl's buffer is passed.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempHome::~TempHome() {
  std::error_code ec;
  // Restore permissions a test may have taken away so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped so that no permission change reaches outside the home; errors go to ec
    // so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all,
                                                                      fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempHome::WriteFile(const std::string& relative, const std::string& body, unsigned mode) const {
  fs::path path = fs::path(path_) / relative;
  fs::path dir = path_;
  // Creates each missing parent directory of `relative` with mode 0700 and accepts ones that
  // already exist.
  for (const fs::path& part : fs::path(relative).parent_path()) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + dir.string());
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  // The mode is applied after the body is written, and the absolute path is returned.
  fs::permissions(path, static_cast<fs::perms>(mode));
  return path.string();
}

Environment TempHome::Env() const {
  Environment env = BaseEnvironment();
  env["HOME"] = path_;
  // HOME and XDG_CONFIG_HOME point into the temporary home, so brantel reads and writes its
  // configuration only there.
  env["XDG_CONFIG_HOME"] = ConfigDir();
  return env;
}

RunResult RunBrantel(const std::vector<std::string>& args, const Environment& env, std::optional<std::string> input) {
  RunOptions options;
  options.env = env;
  options.input = std::move(input);
  return RunProgram(BrantelBinary(), args, options);
}

}  // namespace brantel::e2e
