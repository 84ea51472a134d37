// An in-memory, full-duplex connection pair: what one end writes the other
// reads, without buffering (a write returns once the reader has taken all
// of it). Closing either end ends both directions: calls on the closed end
// then fail with ErrClosed(), a read on the other end sees end of stream
// (ErrEOF()) and a write there fails with ErrClosed(). Deadlines work as
// for every Conn (ErrTimeout()). There is no half-close.
#pragma once

#include <memory>
#include <utility>

#include "internal/netio/conn.h"

namespace brantel::netio {

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

}  // namespace brantel::netio
