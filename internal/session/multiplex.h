// The stream multiplexer settings of pooled sessions (client side of yamux
// over the end-to-end connection).
#pragma once

#include "internal/yamux/session.h"

namespace brantel::session {

// The multiplexer's defaults with keep-alive on, an accept backlog of 8, a
// 256 KiB stream window, a 5 s open and a 1 s close time-out, a 10 s
// connection write time-out and a keep-alive every 15 s.
yamux::Config MultiplexConfig();
// MultiplexConfig with a 1 MiB stream window: every pooled parent session.
yamux::Config MultiplexAdminConfig();

}  // namespace brantel::session
