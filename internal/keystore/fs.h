// File helpers of the key store (temporary until the shared ones land).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brantel::keystore::fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A new file "<dir>/<prefix><random>" made with O_EXCL, mode 0600. Unless
// Remove succeeded or Keep was called, destruction closes and removes it.
class TempFile {
 public:
  static base::Result<TempFile> Create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  base::Status Close();
  base::Status Remove();
  void Keep() { keep_ = true; }

 private:
  TempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
  bool keep_ = false;
};

base::Status MkdirAll(const std::string& dir, mode_t mode);
base::Status WriteAll(int fd, const void* data, std::size_t size, const std::string& name);
base::Status SyncDir(const std::string& dir);
// Opens for reading with O_NONBLOCK (so a FIFO cannot block the open) and,
// unless follow_links, O_NOFOLLOW.
base::Result<UniqueFd> OpenForRead(const std::string& path, bool follow_links);
// Reads until end of file or until `limit` bytes were read.
base::Result<std::vector<std::uint8_t>> ReadAtMost(int fd, std::size_t limit, const std::string& name);

}  // namespace brantel::keystore::fs
