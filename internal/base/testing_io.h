// In-memory ends of a byte stream for tests: a reader over a fixed text and a
// writer that collects everything written, safe to read from another thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <span>
#include <string>

#include "internal/base/io.h"

namespace brantel::base {

// Reads `text`, then ends with ErrEOF.
class TestStringReader final : public Reader {
 public:
  explicit TestStringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return Fail(ErrEOF());
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Accepts every write whole and keeps the bytes.
class TestStringWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  // Everything written so far.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace brantel::base
