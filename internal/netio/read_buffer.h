// The buffer a layer reads its carrier into, one read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace brantel::netio {

// Large while data streams in, so that bulk data costs few reads; small
// after a read that brought less than the small size, with the large one
// handed back, so that a reader blocked on an idle connection (a pooled
// parent between streams) holds a few KiB rather than the large buffer.
// A read that fills the small buffer makes the next one large again. The
// bytes are not initialised: a read only touches what it fills.
class ReadBuffer {
 public:
  ReadBuffer(size_t small, size_t large) : small_(small), large_(large) {}

  // The buffer for the next read.
  std::span<uint8_t> Next() {
    const size_t want = streaming_ ? large_ : small_;
    if (size_ != want) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<uint8_t[]>(want);
      size_ = want;
    }
    return {data_.get(), size_};
  }
  // What the read brought, at the start of the buffer.
  std::span<const uint8_t> Got(size_t n) {
    streaming_ = n >= small_;
    return {data_.get(), n};
  }

 private:
  const size_t small_, large_;
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  bool streaming_ = false;
};

}  // namespace brantel::netio
