/*
 * Builds the yamux settings for pooled sessions. MultiplexConfig overrides the library defaults,
 * and MultiplexAdminConfig starts from it and raises only the stream window.
 */
#include "internal/session/multiplex.h"

#include "internal/session/internal.h"

namespace brantel::session {

using namespace std::chrono_literals;

yamux::Config MultiplexConfig() {
  yamux::Config c = yamux::DefaultConfig();
  c.enable_keep_alive = true;
  c.accept_backlog = 8;
  // 256 KiB, which is 262144 bytes; the admin variant replaces it with 1 MiB.
  c.max_stream_window_size = 256 * 1024;
  c.stream_open_timeout = 5s;
  c.stream_close_timeout = 1s;
  c.connection_write_timeout = 10s;
  c.keep_alive_interval = 15s;
  return c;
}

yamux::Config MultiplexAdminConfig() {
  yamux::Config c = MultiplexConfig();
  c.max_stream_window_size = 1024 * 1024;
  return c;
}

}  // namespace brantel::session
