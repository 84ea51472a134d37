/*
 * Tests the action command's word parsing and its two error mappings, each as a table of cases run
 * in a loop. The parseActionArgs cases check defaults, flag spellings, the journal limit sent, and
 * the category, code and exit 64 of each refusal. The classifyActionError cases walk its rule
 * order one row per rule, including wrapped and joined errors and a context error that overrides
 * the operation's. The actionTextError cases show that text mode keeps only deadline and
 * dual-identity apart and folds policy refusals into remote failures. A helper builds remote
 * refusals whose text takes the form "privileged action failed (CODE): message".
 */
#include "internal/command/action_cmd_internal.h"

#include <gtest/gtest.h>

#include "internal/command/command_error.h"
#include "internal/command/internal.h"
#include "internal/privileged/privileged.h"
#include "internal/session/proof.h"

namespace brantel::command {
namespace {

using namespace std::chrono_literals;

// This text is repeated here rather than taken from the implementation, so a change to that
// message must be made here too.
const char kBounds[] =
    "action requires a supported action, an exact .service unit, timeout up to 2m, and 1-500 journal lines";

TEST(ActionArgs, DefaultsFlagsAndTheLimitSent) {
  // Only three words, so every default applies: a 30s timeout, 100 lines, no JSON and an empty
  // config path.
  auto o = parseActionArgs({"box", "service.status", "nginx.service"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->device, "box");
  EXPECT_FALSE(o->json);
  EXPECT_EQ(o->configPath, "");
  EXPECT_EQ(o->timeout, 30s);
  EXPECT_EQ(o->lines, 100);
  EXPECT_EQ(o->action, "service.status");
  EXPECT_EQ(o->unit, "nginx.service");
  EXPECT_EQ(o->limit(), 0) << "only journal.tail sends its lines";

  auto tail = parseActionArgs({"box", "--json", "--config=/c.json", "-timeout", "2m", "--lines", "500",
                               "journal.tail", "sshd.service"});
  ASSERT_TRUE(tail) << tail.error().Text();
  EXPECT_TRUE(tail->json);
  EXPECT_EQ(tail->configPath, "/c.json");
  EXPECT_EQ(tail->timeout, 2min);
  EXPECT_EQ(tail->limit(), 500);

  // The unit's form is the request check's, not the parser's.
  auto odd = parseActionArgs({"box", "service.restart", "not a unit"});
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(odd->unit, "not a unit");
}

TEST(ActionArgs, Refusals) {
  struct Case {
    Args words;
    std::string code;
    std::string text;
  };
  const std::string usage =
      "usage: brantel action DEVICE [--json] [--config PATH] [--timeout DURATION] [--lines N] ACTION SERVICE.service";
  // The empty list, the empty first word and a dashed first word all fail before flag parsing, as
  // device_required; 121s, 0s, -1s, 0 lines and 501 lines fail only the bound check.
  const Case cases[] = {
      {{}, "device_required", usage},
      {{""}, "device_required", usage},
      {{"--json", "box", "service.status", "a.service"}, "device_required", usage},
      {{"box", "--bogus", "service.status", "a.service"}, "invalid_arguments", ""},
      {{"box", "--timeout", "soon", "service.status", "a.service"}, "invalid_arguments", ""},
      {{"box", "service.status"}, "invalid_arguments", kBounds},
      {{"box", "service.status", "a.service", "b.service"}, "invalid_arguments", kBounds},
      {{"box", "service.stop", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--timeout", "121s", "service.status", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--timeout", "0s", "service.status", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--timeout", "-1s", "service.status", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--lines", "0", "service.status", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--lines", "501", "service.status", "a.service"}, "invalid_arguments", kBounds},
      {{"box", "--lines", "501", "journal.tail", "a.service"}, "invalid_arguments", kBounds},
  };
  for (const Case& c : cases) {
    auto o = parseActionArgs(c.words);
    ASSERT_FALSE(o) << ::testing::PrintToString(c.words);
    const commandError* ce = FindCommandError(o.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->category, "usage");
    EXPECT_EQ(ce->code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ce->exitCode, 64);
    // Rows with an empty text come from the flag parser, whose wording is not pinned here, so only
    // their code is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(o.error().Text(), c.text) << ::testing::PrintToString(c.words);
    }
  }
}

base::Error refusal(const std::string& code) {
  // The refusal code goes in the response's fourth field and " nope\n" in its message field; the
  // expected texts show that message appearing as "nope".
  return privileged::MakeRemoteError(privileged::Response{1, "", false, code, 1, "", " nope\n", false});
}

TEST(ClassifyActionError, OneRowPerRule) {
  // The deadline sits under a prefix, and the expected message drops that prefix, keeping only the
  // deadline text.
  const base::Error deadline = base::Wrap("read frame header", base::ErrDeadlineExceeded());
  const base::Error dual = base::Wrap("dual-identity session failed closed", session::ErrDualIdentityRequired());
  const base::Error plain("invalid privileged action or resource");
  struct Case {
    const char* name;
    base::Error err;
    std::optional<base::Error> ctx;
    ActionErrorClass want;
  };
  // Notable rows: policy_denied with a deadline context becomes timeout; a plain error with a
  // canceled context becomes canceled; a wrapped executor_unavailable keeps its "outer:" prefix; a
  // joined refusal is still found, with both texts in the message; "Busy\nnow" passes through as
  // the code.
  const Case cases[] = {
      {"deadline in the operation's error", base::Wrap("x pairing", deadline), std::nullopt,
       {{"timeout", "operation_timeout", "context deadline exceeded", true}, 69}},
      {"deadline as the context's error", refusal("policy_denied"), base::ErrDeadlineExceeded(),
       {{"timeout", "operation_timeout", "context deadline exceeded", true}, 69}},
      {"cancellation", base::Wrap("open", base::ErrCanceled()), std::nullopt,
       {{"canceled", "operation_canceled", "context canceled", false}, 69}},
      {"cancellation as the context's error", plain, base::ErrCanceled(),
       {{"canceled", "operation_canceled", "context canceled", false}, 69}},
      {"dual identity", dual, std::nullopt,
       {{"identity", "dual_identity_required", dual.Text(), false}, 77}},
      {"policy_denied", refusal("policy_denied"), std::nullopt,
       {{"authorization", "policy_denied", "privileged action failed (policy_denied): nope", false}, 77}},
      {"local-acl", refusal("local-acl"), std::nullopt,
       {{"authorization", "local-acl", "privileged action failed (local-acl): nope", false}, 77}},
      {"replay", refusal("replay"), std::nullopt,
       {{"authorization", "replay", "privileged action failed (replay): nope", false}, 77}},
      {"invalid_request", refusal("invalid_request"), std::nullopt,
       {{"authorization", "invalid_request", "privileged action failed (invalid_request): nope", false}, 77}},
      {"helper_unavailable", refusal("helper_unavailable"), std::nullopt,
       {{"remote", "helper_unavailable", "privileged action failed (helper_unavailable): nope", true}, 69}},
      {"policy_unavailable", refusal("policy_unavailable"), std::nullopt,
       {{"remote", "policy_unavailable", "privileged action failed (policy_unavailable): nope", true}, 69}},
      {"executor_unavailable, wrapped", base::Wrap("outer", refusal("executor_unavailable")), std::nullopt,
       {{"remote", "executor_unavailable", "outer: privileged action failed (executor_unavailable): nope", true},
        69}},
      {"another code, as sent", refusal("Busy\nnow"), std::nullopt,
       {{"remote", "Busy\nnow", "privileged action failed (Busy\nnow): nope", false}, 70}},
      {"a refusal joined with an audit failure", base::Join({refusal("replay"), base::Error("invalid audit metadata")}),
       std::nullopt,
       {{"authorization", "replay", "privileged action failed (replay): nope\ninvalid audit metadata", false}, 77}},
      {"anything else", plain, std::nullopt,
       {{"remote", "action_failed", "invalid privileged action or resource", false}, 70}},
      {"pairing words do not matter here", base::Error("paired Agent revoked"), std::nullopt,
       {{"remote", "action_failed", "paired Agent revoked", false}, 70}},
  };
  for (const Case& c : cases) {
    ActionErrorClass got = classifyActionError(c.err, c.ctx);
    // The fields are printed by hand because ActionErrorClass has equality but no printer.
    EXPECT_EQ(got, c.want) << c.name << ": " << got.error.category << "/" << got.error.code << "/"
                           << got.error.message << "/" << got.exitCode;
  }
}

TEST(ActionTextError, TheThreeRules) {
  struct Case {
    const char* name;
    base::Error err;
    std::optional<base::Error> ctx;
    const char* category;
    const char* code;
    int exit;
    bool retryable;
    std::string text;
  };
  const base::Error dual = base::Wrap("dual-identity session failed closed", session::ErrDualIdentityRequired());
  // In the second row the error text "EOF" is replaced by the deadline text, since the context's
  // deadline alone decides the class.
  const Case cases[] = {
      {"deadline", base::Wrap("read frame header", base::ErrDeadlineExceeded()), std::nullopt, "timeout",
       "operation_timeout", 69, true, "context deadline exceeded"},
      {"the context's deadline", base::Error("EOF"), base::ErrDeadlineExceeded(), "timeout", "operation_timeout", 69,
       true, "context deadline exceeded"},
      {"dual identity", dual, std::nullopt, "identity", "dual_identity_required", 77, false, dual.Text()},
      {"a policy refusal is a remote failure here", refusal("policy_denied"), std::nullopt, "remote",
       "action_failed", 70, false, "privileged action failed (policy_denied): nope"},
  };
  for (const Case& c : cases) {
    base::Error e = actionTextError(c.err, c.ctx);
    const commandError* ce = FindCommandError(e);
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->category, c.category) << c.name;
    EXPECT_EQ(ce->code, c.code) << c.name;
    EXPECT_EQ(ce->exitCode, c.exit) << c.name;
    EXPECT_EQ(ce->retryable, c.retryable) << c.name;
    EXPECT_EQ(e.Text(), c.text) << c.name;
  }
  // Even with an unrelated operation error, the returned error wraps the deadline sentinel, so
  // callers can still detect it with base::Is.
  EXPECT_TRUE(base::Is(actionTextError(base::Error("x"), base::ErrDeadlineExceeded()), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace brantel::command
