// A temporary file beside a final name, for writers that report each step
// of a replacement or a create-only commit with their own words.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brantel::base {

// A new file "<dir>/<prefix><random suffix>", created exclusively with mode
// 0600. Until Keep() or a successful Remove(), destroying the object closes
// the file and removes its name (errors ignored), so every way out of a
// failed write leaves nothing behind.
class TempFile {
 public:
  // Error: the OS error "open <name>: ...".
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

  // Each gives the OS error "<op> <name>: ...".
  Status Chmod(mode_t mode);               // "chmod"
  Status Write(std::string_view data);     // "write", the whole buffer
  Status Sync();                           // "sync"
  Status Close();                          // "close"; the name stays
  Status Remove();                         // "remove"; the name is gone
  // The name is kept on destruction (after a rename or link took it over).
  void Keep() { keep_ = true; }

 private:
  TempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
  bool keep_ = false;
};

}  // namespace brantel::base
