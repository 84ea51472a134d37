// Helpers shared by the audit tests: an in-memory key store, a private
// temporary directory, and access to a Logger's seams.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/clock.h"
#include "internal/keystore/keystore.h"

namespace brantel::audit {

// Static helpers that reach into the Logger behind a Writer. The setters write the Logger's fields
// directly and take no lock, while Walk takes the Logger's mutex.
struct LoggerTesting {
  static Logger& Of(const Writer& w) { return *w.logger_; }
  static void SetSegmentLimit(const Writer& w, uint64_t n) { Of(w).segment_limit_ = n; }
  static void SetClock(const Writer& w, const base::WallClock* clock) { Of(w).clock_ = clock; }
  static void SetFault(const Writer& w, std::function<base::Status(std::string_view)> fault) {
    Of(w).fault_ = std::move(fault);
  }
  static const std::array<uint8_t, 32>& PublicKey(const Writer& w) { return Of(w).public_key_; }
  static const std::array<uint8_t, 64>& PrivateKey(const Writer& w) { return Of(w).private_key_; }
  // Runs the walk with a visitor that collects every entry.
  static base::Result<std::vector<entry>> Walk(const Writer& w) {
    std::vector<entry> all;
    EntryVisitor v = [&](const entry& e) {
      all.push_back(e);
      return base::Ok();
    };
    // The mutex is held for the whole walk. On failure, walkExisting's error is passed on and the
    // entries collected so far are dropped.
    std::lock_guard g(Of(w).mu_);
    if (auto ok = Of(w).walkExisting(&v); !ok) return base::Fail(ok.error());
    return all;
  }
};

namespace testing_support {

// Secrets in memory, create-only like the real stores.
class MemoryStore : public KeyStore {
 public:
  // The store is const-qualified but changes, because the map is mutable. Deleting a missing ref
  // fails with ErrSecretNotFound.
  base::Status Delete(std::string_view ref) const override {
    if (!items_.erase(std::string(ref))) return base::Fail(keystore::ErrSecretNotFound());
    return base::Ok();
  }
  // Each call is counted, including failing ones. A non-empty get_error makes every Get fail
  // before the lookup.
  base::Result<std::vector<uint8_t>> Get(std::string_view ref) const override {
    gets++;
    if (!get_error.empty()) return base::Fail(get_error);
    auto it = items_.find(std::string(ref));
    if (it == items_.end()) return base::Fail(keystore::ErrSecretNotFound());
    return it->second;
  }
  // Each call is counted and before_put runs first. A hook that stores the same ref makes this Put
  // fail with "already exists". An existing value is never overwritten.
  base::Status Put(std::string_view ref, std::span<const uint8_t> value) const override {
    puts++;
    if (before_put) before_put();
    if (items_.count(std::string(ref))) return base::Fail("secret \"" + std::string(ref) + "\" already exists");
    items_[std::string(ref)] = std::vector<uint8_t>(value.begin(), value.end());
    return base::Ok();
  }
  // Set skips the create-only rule and both counters. Item throws std::out_of_range for a missing
  // ref.
  void Set(const std::string& ref, std::vector<uint8_t> v) { items_[ref] = std::move(v); }
  std::vector<uint8_t> Item(const std::string& ref) const { return items_.at(ref); }

  // Atomic, so concurrent Get and Put calls can be counted.
  mutable std::atomic<int> gets = 0;
  mutable std::atomic<int> puts = 0;
  std::string get_error;
  std::function<void()> before_put;  // runs inside Put, before the check

 private:
  mutable std::map<std::string, std::vector<uint8_t>> items_;
};

inline const std::string kRef = "audit-0123456789abcdef0123456789abcdef";

// Each run gets the same 32 bytes, 1 to 32.
inline std::vector<uint8_t> FixedSeed() {
  std::vector<uint8_t> seed(32);
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

inline Event SampleEvent(std::string result = "started") {
  Event e;
  e.Type = "exec";
  e.SessionID = "0123456789abcdef0123456789abcdef";
  e.ActorSubject = "admin-subject";
  e.ActorInstance = "admin-instance";
  e.AgentSubject = "agent-subject";
  e.AgentInstance = "agent-instance";
  e.Result = std::move(result);
  return e;
}

// A private directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in tmpl in place. If it fails, the test records a failure and
  // path_ keeps the template.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "audit-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file's content, keeping its mode.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  {
    // The inner block closes the stream before chmod applies `mode`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// Only lines ending in '\n' are returned, so "a\nb" gives {"a"} and "a\n\nb\n" gives {"a", "",
// "b"}.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(text.substr(start, lf - start));
  return out;
}

// Every line gets a '\n', so JoinLines(Lines(t)) == t for text that ends in a newline.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// lstat reports a symlink itself. The mask keeps the permission, setuid, setgid and sticky bits. A
// missing path gives 0.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat counts a dangling symlink as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty string means success.
inline std::string ErrorText(const base::Status& st) { return st ? std::string() : st.error().Text(); }

}  // namespace testing_support
}  // namespace brantel::audit
