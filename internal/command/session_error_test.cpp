/*
 * Table-driven tests of classifySessionError's rule order. Each case checks category, code, exit
 * code and retryable. Each case also checks that the result is not silent, that its cause is the
 * same error, and that its text is identical to the input. Overlapping cases show that the earlier
 * rule wins. Text-only cases show that sentinel meanings are lost once an error has become plain
 * text.
 */
#include "internal/command/session_error_internal.h"

#include <gtest/gtest.h>

#include "internal/command/command_error.h"
#include "internal/command/internal.h"
#include "internal/session/proof.h"

namespace brantel::command {
namespace {

// The exit codes are written as numbers, so the constants behind them are pinned too.
struct Want {
  const char* category;
  const char* code;
  int exit;
  bool retryable;
};

const Want kTimeout{"timeout", "operation_timeout", 69, true};
const Want kDual{"identity", "dual_identity_required", 77, false};
const Want kCanceled{"canceled", "operation_canceled", 69, false};
const Want kPort{"local", "local_port_conflict", 69, false};
const Want kOwner{"configuration", "owner_forward_unavailable", 77, false};
const Want kRoot{"identity", "path_not_authorized", 77, false};
const Want kAuth{"identity", "authorization_failed", 77, false};
const Want kOutput{"remote", "output_limit", 70, false};
const Want kTransport{"transport", "session_failed", 69, true};

TEST(ClassifySessionError, RulesInOrder) {
  // dual only has the sentinel's text and is not chained to the sentinel. dual_kept carries the
  // sentinel as its cause, so only dual_kept is matched by Is.
  const base::Error dual = base::Wrap(session::ErrDualIdentityRequired().Text(), base::Error("bad proof"));
  const base::Error dual_kept =
      base::Error::WithCause(session::ErrDualIdentityRequired().Text() + ": pairing gone", session::ErrDualIdentityRequired());
  struct Case {
    const char* name;
    base::Error err;
    Want want;
  };
  const Case cases[] = {
      {"deadline deep inside, text with pair",
       base::Wrap("pairing step", base::Wrap("read", base::Wrap("x", base::ErrDeadlineExceeded()))), kTimeout},
      {"deadline joined", base::Join({base::Error("local-port-conflict"), base::ErrDeadlineExceeded()}), kTimeout},
      {"deadline before dual identity", base::Join({dual_kept, base::ErrDeadlineExceeded()}), kTimeout},
      {"dual identity sentinel", dual_kept, kDual},
      {"dual identity before cancel", base::Join({base::ErrCanceled(), dual_kept}), kDual},
      {"dual identity as broker text", base::Error(dual.Text()), kAuth},
      {"cancel", base::Wrap("read shell stream", base::ErrCanceled()), kCanceled},
      {"cancel before words", base::Wrap("outside-authorized-root", base::ErrCanceled()), kCanceled},
      {"cancel text only", base::Error("read shell stream: context canceled"), kTransport},
      {"port conflict before identity", base::Error("local-port-conflict: identity 127.0.0.1:8080"), kPort},
      {"owner unavailable", base::Error("owner-unavailable: no account"), kOwner},
      {"owner forward failed", base::Error("tunnel: owner-forward-failed"), kOwner},
      {"owner forward unavailable", base::Error("owner-forward-unavailable"), kOwner},
      {"owner before root", base::Error("owner-unavailable outside-authorized-root"), kOwner},
      {"outside root before pairing", base::Error("outside-authorized-root: pairing root /srv"), kRoot},
      {"does not authorize", base::Error("pairing does not authorize target"), kAuth},
      {"not authorized", base::Error("target-not-authorized: x"), kTransport},
      {"not authorized words", base::Error("stream not authorized"), kAuth},
      {"permission denied", base::Error("open: permission denied"), kAuth},
      {"revoked", base::Error("device revoked"), kAuth},
      {"identity", base::Error("load identity: missing"), kAuth},
      {"paired", base::Error("device is not paired"), kAuth},
      {"pairing", base::Error("read pairing record"), kAuth},
      {"case-sensitive", base::Error("Pairing Failed, Permission Denied"), kTransport},
      {"auth before output limit", base::Error("output limit: permission denied"), kAuth},
      {"output limit", base::Error("exec output limit exceeded"), kOutput},
      {"output limit in a join", base::Join({base::Error("shell failed"), base::Error("output limit")}), kOutput},
      {"reset", base::ErrnoError(ECONNRESET, "read"), kTransport},
      {"timeout of I/O", base::Wrap("read shell stream", base::ErrTimeout()), kTransport},
  };
  for (const Case& c : cases) {
    base::Error got = classifySessionError(c.err);
    const commandError* ce = FindCommandError(got);
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->category, c.want.category) << c.name;
    EXPECT_EQ(ce->code, c.want.code) << c.name;
    EXPECT_EQ(ce->exitCode, c.want.exit) << c.name;
    EXPECT_EQ(ce->retryable, c.want.retryable) << c.name;
    EXPECT_FALSE(ce->silent) << c.name;
    // SameAs shows that the cause is the input error itself, not a rebuilt copy.
    EXPECT_TRUE(ce->err.SameAs(c.err)) << c.name;
    EXPECT_EQ(got.Text(), c.err.Text()) << c.name;
  }
}

TEST(ClassifySessionError, CauseStaysFindable) {
  base::Error cause = base::Wrap("read shell stream", base::ErrDeadlineExceeded());
  base::Error got = classifySessionError(cause);
  // The deadline sentinel is still found through the command error, and it sets exit 69.
  EXPECT_TRUE(base::Is(got, base::ErrDeadlineExceeded()));
  EXPECT_EQ(ExitCode(got), 69);
}

}  // namespace
}  // namespace brantel::command
