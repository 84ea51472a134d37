// A yamux peer that sends arbitrary bytes: the session decodes every frame
// on its reader thread (headers, data against the windows, window updates,
// pings, go-aways) until the bytes end, while this side accepts the streams
// the peer opened and reads them dry. Nothing may crash or hang; the
// session must end when its connection does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/session.h"

namespace {

namespace base = brantel::base;
namespace netio = brantel::netio;
namespace yamux = brantel::yamux;

// Gives the input in pieces, then end of stream; what the session writes
// goes nowhere.
class InputConn final : public netio::Conn {
 public:
  InputConn(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF());
    const size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    return buf.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    closed_ = true;
    return base::Ok();
  }
  base::Status SetReadDeadline(netio::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"pipe", "fuzz"}; }
  netio::Addr RemoteAddr() const override { return {"pipe", "peer"}; }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A header decodes the same as it encodes.
  if (size > yamux::kHeaderSize) {
    std::span<const uint8_t, yamux::kHeaderSize> first(data + 1, yamux::kHeaderSize);
    if (auto h = yamux::Decode(first); h && !std::equal(first.begin(), first.end(), yamux::Encode(*h).begin()))
      std::abort();
  }
  const bool client = data[0] & 1;
  const size_t chunk = (data[0] >> 1) % 64 + 1;
  auto conn = std::make_shared<InputConn>(std::vector<uint8_t>(data + 1, data + size), chunk);
  yamux::Config config = yamux::DefaultConfig();
  config.enable_keep_alive = false;
  config.accept_backlog = 4;
  auto session = client ? yamux::Session::Client(conn, config) : yamux::Session::Server(conn, config);
  if (!session) std::abort();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto stream = (*session)->AcceptStream(base::Background());
    if (!stream) break;
    while ((*stream)->Read(buf)) {
    }
    (void)(*stream)->Close();
  }
  if (!(*session)->IsClosed()) std::abort();
  (void)(*session)->Close();
  return 0;
}
