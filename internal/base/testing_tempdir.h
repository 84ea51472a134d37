// A private temporary directory for tests, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brantel::base {

class TestTempDir {
 public:
  TestTempDir() {
    // mkdtemp fills in the X's in place and creates the directory. A failure aborts, since the
    // test cannot go on without it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brantel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TestTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory.
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brantel::base
