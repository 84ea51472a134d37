// A reader that serves small reads from one large read of its source.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/io.h"

namespace brantel::base {

// Takes from the source as much as one read gives, up to its buffer, and
// hands that out to the reads that follow: a frame's header and payload,
// and the frames that arrived together, then cost one read of the source
// (one system call on a socket) rather than one each. Whatever it holds
// when dropped is lost, so it must be the source's only reader for as long
// as the source has bytes meant for it. Not for two threads at once.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& source, size_t size) : source_(source), buf_(size) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    if (pos_ == end_) {
      // A read at least as large as the buffer gains nothing from it.
      if (out.size() >= buf_.size()) return source_.Read(out);
      auto n = source_.Read(buf_);
      if (!n) return Fail(n.error());
      if (*n == 0 || *n > buf_.size()) return Fail(Error("reader returned an invalid byte count"));
      pos_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Bytes read from the source and not yet handed out.
  size_t Buffered() const { return end_ - pos_; }
  std::span<const uint8_t> Peek() const { return {buf_.data() + pos_, end_ - pos_}; }

 private:
  Reader& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace brantel::base
