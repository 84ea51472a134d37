// Helpers for key store tests: raw files and a race
// of writer processes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brantel::keystore::test {

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

// Forks `n` processes that wait at one barrier and then each run
// attempt(i); returns the indexes whose attempt reported success.
inline std::vector<int> RaceWriters(int n, const std::function<bool(int)>& attempt) {
  int gate[2];
  if (::pipe(gate) != 0) std::abort();
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      ::_exit(attempt(i) ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every writer at once
  std::vector<int> winners;
  for (int i = 0; i < n; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) winners.push_back(i);
  }
  return winners;
}

}  // namespace brantel::keystore::test
