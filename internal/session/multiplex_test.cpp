/*
 * Pins every overridden multiplexer setting and checks that both configurations pass yamux's own
 * validation.
 */
#include "internal/session/multiplex.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/session/internal.h"

namespace brantel::session {
namespace {

using namespace std::chrono_literals;

TEST(MultiplexTest, Settings) {
  auto c = MultiplexConfig();
  EXPECT_TRUE(c.enable_keep_alive);
  EXPECT_EQ(c.accept_backlog, 8);
  // 256 * 1024 = 262144.
  EXPECT_EQ(c.max_stream_window_size, 262144u);
  EXPECT_EQ(c.stream_open_timeout, 5s);
  EXPECT_EQ(c.stream_close_timeout, 1s);
  EXPECT_EQ(c.connection_write_timeout, 10s);
  EXPECT_EQ(c.keep_alive_interval, 15s);
  EXPECT_TRUE(yamux::VerifyConfig(c));
  auto a = MultiplexAdminConfig();
  // 1024 * 1024 = 1048576; the unchanged open time-out shows the admin config keeps the rest of
  // MultiplexConfig.
  EXPECT_EQ(a.max_stream_window_size, 1048576u);
  EXPECT_EQ(a.stream_open_timeout, 5s);
  EXPECT_TRUE(yamux::VerifyConfig(a));
}

}  // namespace
}  // namespace brantel::session
