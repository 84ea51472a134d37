// An independent verifier (Node's crypto and an unrelated CBOR encoder)
// re-checks a log written by this package.

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/audit/testutil.h"

namespace brantel::audit {
namespace {

using namespace testing_support;

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so a'b becomes 'a'\''b' and the shell passes it as one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the verifier; returns its exit status and output.
std::pair<int, std::string> RunOracle(const std::string& log) {
  // Each path is quoted so spaces or quotes in the temporary directory cannot split arguments.
  // 2>&1 routes the verifier's error messages into the captured output.
  const std::string cmd = "node " + ShellQuote(std::string(BRANTEL_SOURCE_DIR) + "/internal/audit/testdata/verify_audit.js") +
                          " " + ShellQuote(BRANTEL_NODE_MODULES) + " " + ShellQuote(log) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // A verifier killed by a signal has no exit code and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Fields depend on i's parity and remainders, so the log mixes both event types, empty and set
// optional strings, and zero and large byte counts.
Event Varied(int i) {
  Event e = SampleEvent(i % 2 ? "completed" : "started");
  e.Type = i % 3 ? "file-upload" : "device-lifecycle";
  e.RequestID = "request-" + std::to_string(i);
  // Markup characters, quote, backslash, a control byte and non-ASCII bytes force both encoders to
  // agree on escaping.
  e.ReasonCode = i % 2 ? "" : "reason <&> \"q\" \\ \x01 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x94\x92";
  e.PolicyVersion = "pairing:abc@2026-01-02T03:04:05Z";
  e.AuthorizationKind = "delegation";
  e.AuthorizationID = "delegation:0123";
  e.IssuerSubject = "issuer";
  e.IssuerInstance = "issuer-instance";
  e.Bytes = i % 2 ? int64_t{1} << 40 : 0;
  e.Action = i % 4 ? "" : "owner-ssh:open";
  // A NUL cannot come from a plain literal, which would be empty, so it is built from a one-byte
  // string_view.
  e.Resource = "/srv/\x7f" + std::string(std::string_view("\0", 1)) + std::to_string(i);
  return e;
}

TEST(Oracle, IndependentVerifierAcceptsOurLog) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  auto w = OpenWriterWithStore(log, &store, kRef);
  ASSERT_TRUE(w);
  // 3000 bytes is small enough that 17 records rotate at least twice, which the archive check
  // below requires.
  LoggerTesting::SetSegmentLimit(*w, 3000);
  constexpr int kCount = 17;
  for (int i = 1; i <= kCount; i++) ASSERT_TRUE(w->Record(Varied(i))) << i;
  ASSERT_TRUE(Exists(archivePath(log, 2)));

  auto [status, out] = RunOracle(log);
  ASSERT_EQ(status, 0) << out;
  auto summary = nlohmann::json::parse(out);
  EXPECT_EQ(summary["entries"], kCount);
  EXPECT_GE(summary["segments"].get<int>(), 2);
  const auto live = Lines(ReadFile(log));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(summary["last_hash"], nlohmann::json::parse(live.back())["hash"]);
}

TEST(Oracle, IndependentVerifierRefusesADamagedLog) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  auto w = OpenWriterWithStore(log, &store, kRef);
  ASSERT_TRUE(w);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(w->Record(Varied(i)));
  auto lines = Lines(ReadFile(log));
  // The edited line is sequence 2, so the verifier must report that its stored hash no longer
  // matches and exit with status 1.
  auto j = nlohmann::ordered_json::parse(lines[1]);
  j["request_id"] = "request-9";
  lines[1] = j.dump();
  WriteFile(log, JoinLines(lines));
  auto [status, out] = RunOracle(log);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("sequence 2: hash differs"), std::string::npos) << out;
}

}  // namespace
}  // namespace brantel::audit
