// The stream multiplexer settings of pooled sessions (client side of yamux
// over the end-to-end connection).
#pragma once

#include "internal/yamux/session.h"

namespace brantel::session {

// MultiplexConfig with a 1 MiB stream window: every pooled parent session.
yamux::Config MultiplexAdminConfig();

}  // namespace brantel::session
