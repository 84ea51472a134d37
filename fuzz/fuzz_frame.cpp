// Frames read from an arbitrary byte stream, delivered in pieces whose sizes
// the input's first byte chooses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/records.h"
#include "internal/base/io.h"
#include "internal/protocol/protocol.h"

namespace {

class StreamReader : public brantel::base::Reader {
 public:
  StreamReader(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  brantel::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return brantel::base::Fail(brantel::base::ErrEOF());
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class SinkWriter : public brantel::base::Writer {
 public:
  brantel::base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] % 16) + 1;
  StreamReader r(std::span(data + 1, size - 1), chunk);
  SinkWriter sink;
  for (int i = 0; i < 64; ++i) {
    brantel::fuzz::Bundle b;
    auto st = brantel::protocol::Read(r, b);
    if (!st) {
      if (brantel::base::Is(st.error(), brantel::base::ErrEOF())) break;
      // A failed frame leaves the stream at an unknown place; the callers
      // close it. Go on reading to exercise the same reader again.
      continue;
    }
    auto w = brantel::protocol::Write(sink, b);
    if (!w && !w.error().Text().starts_with("encoded document is ")) std::abort();
  }
  return 0;
}
