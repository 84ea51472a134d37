// Package-private parts of the TCP forward: the copying both ways, what
// counts as a normal end of it, and the writer that keeps the byte budget.
// Used by the package's sources and tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/netio/conn.h"
#include "internal/tunnel/tunnel.h"

namespace brantel::tunnel {

// Copies both ways until both directions have ended. Each direction copies
// until its source ends or fails and then half-closes its destination
// (where it can). A first failing direction cancels the bridge, which cuts
// the other one through the deadlines, as does the end of `ctx`. The result
// is the first failure that is not a normal end (isClosed), else none.
Outcome bridge(const base::Context& ctx, std::shared_ptr<netio::Conn> local, std::shared_ptr<netio::Conn> secure);

// An end that counts as normal: the error is or wraps the closed-connection
// error, the cancellation of a context, or the end of stream.
bool isClosed(const Error& err);

// One direction's writer: every chunk is first reserved, whole, from the
// budget shared by both directions (refused with ErrByteLimit, nothing of
// it written, when it does not fit), then written in full; Written counts
// the bytes the destination took.
class countWriter final : public base::Writer {
 public:
  countWriter(base::Writer& dst, std::atomic<int64_t>& budget) : dst_(dst), budget_(budget) {}
  Result<size_t> Write(std::span<const uint8_t> data) override;
  int64_t Written() const { return written_; }

 private:
  base::Writer& dst_;
  std::atomic<int64_t>& budget_;  // bytes reserved so far by both directions
  int64_t written_ = 0;
};

}  // namespace brantel::tunnel
