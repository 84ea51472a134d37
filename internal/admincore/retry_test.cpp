/*
 * Tests the open-path error helpers: which errors count as a retryable end of transport, and which
 * count as the relay network being unavailable. It checks how the direct and relay dial markers
 * keep an error's text while hiding the cause or exposing a context's error. It also covers the
 * wait between retries and the connection trace function reached through a context and its
 * children.
 */
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "internal/admincore/opener/retry.h"
#include "internal/admincore/trace.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brantel::admincore {
namespace {

using base::Error;
using base::Wrap;
using namespace std::chrono_literals;

TEST(RetryableOpenError, TransportEndsAnywhereInTheChain) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // Errors match by identity through wraps and joins, not by text. A fresh Error("EOF") has the
  // same text but is not retryable, and one matching member is enough for a join.
  const std::vector<Case> cases = {
      {"EOF", base::ErrEOF(), true},
      {"wrapped unexpected EOF", Wrap("read frame", base::ErrUnexpectedEOF()), true},
      {"closed connection", Wrap("a", Wrap("b", base::ErrClosed())), true},
      {"reset", Wrap("read", base::ErrnoError(ECONNRESET, "read")), true},
      {"broken pipe", base::ErrnoError(EPIPE, "write"), true},
      {"i/o timeout", Wrap("wait", base::ErrTimeout()), true},
      {"OS time-out", base::ErrnoError(ETIMEDOUT, "connect"), true},
      {"joined", base::Join({Error("other"), base::ErrEOF()}), true},
      {"refused", base::ErrnoError(ECONNREFUSED, "connect"), false},
      {"canceled", base::ErrCanceled(), false},
      {"same text, other error", Error("EOF"), false},
      {"authentication", Error("dual-identity session failed closed: x"), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(retryableOpenError(tc.err), tc.want) << tc.name;
}

TEST(RelayNetworkUnavailable, DialFailuresAndTimeOuts) {
  const Error refused = base::ErrnoError(ECONNREFUSED, "connect");
  EXPECT_TRUE(relayNetworkUnavailable(markDialError(refused)));
  EXPECT_TRUE(relayNetworkUnavailable(Wrap("connect to relay", markDialError(refused))));
  EXPECT_TRUE(relayNetworkUnavailable(Wrap("wait for relay rendezvous", base::ErrTimeout())));
  // Without the dial mark the same refused connect is not counted; a timeout counts even without
  // the mark.
  EXPECT_FALSE(relayNetworkUnavailable(refused));
  EXPECT_FALSE(relayNetworkUnavailable(Error("relay rejected WebSocket upgrade with HTTP 503: x")));
  EXPECT_FALSE(relayNetworkUnavailable(base::ErrEOF()));

  // The mark keeps the text and the cause.
  const Error marked = markDialError(refused);
  // markDialError keeps both the text and the cause, whereas the direct and relay markers below
  // keep only the text.
  EXPECT_EQ(marked.Text(), refused.Text());
  EXPECT_TRUE(base::Is(marked, refused));
}

TEST(DialMarkers, ShowTheTextButHideTheCause) {
  const Error cause = Wrap("dial tcp 127.0.0.1:1", base::ErrnoError(ECONNREFUSED, "connect"));
  const Error direct = newDirectDialError(cause);
  EXPECT_EQ(direct.Text(), cause.Text());
  // Is no longer reaches the cause; it is reached only through As and the marker's Err field.
  EXPECT_FALSE(base::Is(direct, cause));
  ASSERT_NE(base::As<directDialError>(direct), nullptr);
  EXPECT_TRUE(base::As<directDialError>(direct)->Err.SameAs(cause));
  EXPECT_EQ(base::As<relayDialError>(direct), nullptr);

  const Error relay = newRelayDialError(base::ErrTimeout());
  EXPECT_EQ(relay.Text(), "i/o timeout");
  EXPECT_FALSE(base::Is(relay, base::ErrTimeout()));
  // As still finds the relay marker under a further wrap.
  EXPECT_NE(base::As<relayDialError>(Wrap("open", relay)), nullptr);

  // A dial that a context ended keeps that context's error visible.
  const Error timed_out = newRelayDialError(cause, base::ErrDeadlineExceeded());
  EXPECT_EQ(timed_out.Text(), cause.Text());
  // With a context error given, Is finds that error but still not the dial cause.
  EXPECT_TRUE(base::Is(timed_out, base::ErrDeadlineExceeded()));
  EXPECT_FALSE(base::Is(timed_out, cause));
  EXPECT_TRUE(base::Is(newDirectDialError(cause, base::ErrCanceled()), base::ErrCanceled()));
}

TEST(WaitForRetry, FullDurationOrContextEnd) {
  // A context that never ends lets the wait run its full 1 ms and return true. An already
  // cancelled context returns false at once even for an hour.
  EXPECT_TRUE(waitForRetry(base::Background(), 1ms));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(waitForRetry(ctx, 1h));
}

TEST(ConnectionTrace, CallsTheInstalledFunctionOnly) {
  std::vector<std::string> stages;
  std::vector<std::chrono::nanoseconds> elapsed;
  base::Context ctx = WithConnectionTrace(base::Background(), [&](std::string_view stage, std::chrono::nanoseconds d) {
    stages.emplace_back(stage);
    elapsed.push_back(d);
  });
  // Starting two seconds back makes the first reported elapsed time at least 2 s.
  const auto start = base::Context::Clock::now() - 2s;
  traceConnection(ctx, kStageLocalState, start);
  // The child context inherits the installed function, so its stage is recorded too.
  auto [child, cancel] = base::WithCancel(ctx);
  traceConnection(child, kStageOpenTotal, start);
  cancel();
  EXPECT_EQ(stages, (std::vector<std::string>{"local-state", "open-total"}));
  ASSERT_EQ(elapsed.size(), 2u);
  EXPECT_GE(elapsed[0], 2s);

  traceConnection(base::Background(), kStageLocalState, start);  // no function: nothing happens
  // An installed null function is treated like none: no stage is added.
  traceConnection(WithConnectionTrace(base::Background(), nullptr), kStageLocalState, start);
  EXPECT_EQ(stages.size(), 2u);
}

}  // namespace
}  // namespace brantel::admincore
