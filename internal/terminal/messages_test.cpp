/*
 * Pins the terminal records' encoded bytes and tests both validators case by case. The encoding
 * tests compare hex text, so a change to field numbers, omission rules or field order shows up as
 * a string mismatch. The validation tests build each request from a fresh valid base and change
 * one or two fields. The two-field cases show which check runs first. Each failing case must match
 * the exact error text.
 */
#include "internal/terminal/messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/terminal/internal.h"

namespace brantel::terminal {
namespace {

// A well-formed request identifier of 32 lowercase hex characters, shared by every request built
// here.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Copies the byte container into a string so the same hex encoder serves both bytes and text.
std::string Hex(const codec::Bytes& b) { return base::HexEncode(std::string(b.begin(), b.end())); }
std::string HexText(std::string_view s) { return base::HexEncode(s); }

template <class T>
std::string Encoded(const T& v) {
  auto b = codec::Marshal(v);
  // A marshal failure is recorded here and yields "", so the caller's EXPECT_EQ also fails instead
  // of comparing garbage.
  EXPECT_TRUE(b) << b.error().Text();
  return b ? Hex(*b) : "";
}

TEST(TerminalMessages, WireForms) {
  OpenRequest shell{kShellVersion, kID, "xterm", 24, 80, "", {}};
  // The shell request's empty Mode and Command carry kOmitEmpty, so their keys are absent from the
  // encoding and the map is shorter than the exec request's.
  EXPECT_EQ(Encoded(shell), "a5" "0101" "027820" + HexText(kID) + "0365" + HexText("xterm") + "041818" "051850");

  // Uses the edge sizes 1 and 4096 and a two-entry Command to fix how a larger integer and a
  // string list are encoded.
  OpenRequest exec{kExecVersion, kID, "vt100", 1, 4096, "exec", {"ls", "-l"}};
  EXPECT_EQ(Encoded(exec), "a7" "0102" "027820" + HexText(kID) + "0365" + HexText("vt100") + "0401" "05191000" +
                               "0664" + HexText("exec") + "0782" "62" + HexText("ls") + "62" + HexText("-l"));

  // The encoder does not check meaning: a refused response with empty ReasonCode and SessionID
  // drops both keys, while an accepted one still carries a reason.
  OpenResponse refused{2, kID, false, "", ""};
  EXPECT_EQ(Encoded(refused), "a3" "0102" "027820" + HexText(kID) + "03f4");
  OpenResponse accepted{1, kID, true, "busy", "s1"};
  EXPECT_EQ(Encoded(accepted), "a5" "0101" "027820" + HexText(kID) + "03f5" "0464" + HexText("busy") + "0562" +
                                   HexText("s1"));

  // Message's Version defaults to kMessageVersion, so designated initialisers leave it set, and
  // zero Rows, Cols, ExitCode and Signal are omitted.
  EXPECT_EQ(Encoded(Message{.Type = "eof"}), "a2" "0101" "0263" + HexText("eof"));
  EXPECT_EQ(Encoded(Message{.Type = "input", .Data = {0x61}}), "a3" "0101" "0265" + HexText("input") + "034161");
  EXPECT_EQ(Encoded(Message{.Type = "resize", .Rows = 50, .Cols = 200}),
            "a4" "0101" "0266" + HexText("resize") + "041832" "0518c8");
  // Covers a negative exit code so that signed integer encoding is pinned as well.
  EXPECT_EQ(Encoded(Message{.Type = "exit", .ExitCode = -1, .Signal = 9}),
            "a4" "0101" "0264" + HexText("exit") + "0620" "0709");
}

TEST(TerminalMessages, DecodeRefusesUnknownKeys) {
  // {1: 1, 2: "exit", 8: 0}
  codec::Bytes doc = {0xa3, 0x01, 0x01, 0x02, 0x64, 'e', 'x', 'i', 't', 0x08, 0x00};
  Message m;
  // A key outside Message::Fields makes Unmarshal fail instead of being skipped.
  EXPECT_FALSE(codec::Unmarshal(doc, m));
}

TEST(TerminalMessages, ValidateOpenRequest) {
  // The two lambdas return a fresh valid base each time, so every case starts clean and differs
  // only in its own edits.
  auto shell = [] { return OpenRequest{kShellVersion, kID, "xterm-256color", 24, 80, "", {}}; };
  auto exec = [] { return OpenRequest{kExecVersion, kID, "xterm-256color", 24, 80, "exec", {"true"}}; };
  struct Case {
    const char* name;
    OpenRequest req;
    const char* want;  // empty: accepted
  };
  std::vector<Case> cases;
  // The request is moved into the list, so each block's local copy is consumed.
  auto add = [&](const char* name, OpenRequest r, const char* want) { cases.push_back({name, std::move(r), want}); };

  add("shell", shell(), "");
  add("exec", exec(), "");
  { auto r = shell(); r.RequestID = "0123456789ABCDEF0123456789abcdef"; add("uppercase id", r, "invalid shell open request"); }
  { auto r = shell(); r.RequestID = kID.substr(1); add("short id", r, "invalid shell open request"); }
  { auto r = shell(); r.RequestID = kID + "0"; r.Term = ""; add("long id before term", r, "invalid shell open request"); }
  { auto r = shell(); r.Term = ""; add("empty term", r, "invalid terminal type"); }
  { auto r = shell(); r.Term = std::string(64, 'x'); add("term of 64", r, ""); }
  { auto r = shell(); r.Term = std::string(65, 'x'); add("term of 65", r, "invalid terminal type"); }
  { auto r = shell(); r.Term = "xterm 256"; add("term with space", r, "invalid terminal type"); }
  { auto r = shell(); r.Term = "!~"; add("term edges", r, ""); }
  { auto r = shell(); r.Term = "x\x7f"; add("term with DEL", r, "invalid terminal type"); }
  { auto r = shell(); r.Rows = 0; add("zero rows", r, "invalid terminal dimensions"); }
  { auto r = shell(); r.Cols = 4097; add("wide", r, "invalid terminal dimensions"); }
  { auto r = shell(); r.Rows = 4096; r.Cols = 1; add("edge sizes", r, ""); }
  { auto r = shell(); r.Rows = 0; r.Mode = "exec"; add("size before version", r, "invalid terminal dimensions"); }
  { auto r = shell(); r.Mode = "exec"; add("v1 with mode", r, "shell v1 request contains unsupported fields"); }
  { auto r = shell(); r.Command = {"ls"}; add("v1 with command", r, "shell v1 request contains unsupported fields"); }
  { auto r = exec(); r.Mode = ""; add("v2 without mode", r, "exec v2 request has invalid mode"); }
  { auto r = exec(); r.Mode = "shell"; r.Command = {}; add("v2 other mode", r, "exec v2 request has invalid mode"); }
  { auto r = exec(); r.Command = {}; add("v2 no command", r, "invalid exec command"); }
  { auto r = exec(); r.Command.assign(256, "a"); add("256 entries", r, ""); }
  { auto r = exec(); r.Command.assign(257, "a"); add("257 entries", r, "invalid exec command"); }
  { auto r = exec(); r.Command = {"", "ls"}; add("empty first", r, "invalid exec argument"); }
  { auto r = exec(); r.Command = {"ls", ""}; add("empty later", r, ""); }
  { auto r = exec(); r.Command = {"ls", std::string("a\0b", 3)}; add("NUL", r, "invalid exec argument"); }
  { auto r = exec(); r.Command = {std::string(65535, 'a'), "b"}; add("65536 bytes", r, ""); }
  { auto r = exec(); r.Command = {std::string(65535, 'a'), "bc"}; add("65537 bytes", r, "exec command exceeds limit"); }
  { auto r = exec(); r.Command = {std::string(65537, 'a'), std::string("\0", 1)}; add("limit before later NUL", r, "exec command exceeds limit"); }
  { auto r = exec(); r.Version = 3; add("version 3", r, "unsupported terminal open version"); }
  { auto r = exec(); r.Version = 0; add("version 0", r, "unsupported terminal open version"); }

  for (const Case& c : cases) {
    auto st = validateOpenRequest(c.req);
    if (std::string(c.want).empty()) {
      // gtest evaluates the streamed message only on failure, so error() is called only when st
      // holds an error.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // ASSERT_FALSE stops the test so that error() is never read from a successful status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST(TerminalMessages, ValidateServerMessage) {
  struct Case {
    const char* name;
    Message msg;
    const char* want;
  };
  const codec::Bytes one = {1};
  // Cases cover both sides of each limit, wrong types in the Agent's direction, and a wrong
  // version combined with a wrong type to show the version check comes first.
  const Case cases[] = {
      {"output", {.Type = "output", .Data = one}, ""},
      {"stderr at limit", {.Type = "stderr", .Data = codec::Bytes(32768, 'x')}, ""},
      {"output over limit", {.Type = "output", .Data = codec::Bytes(32769, 'x')}, "invalid shell output message"},
      {"empty output", {.Type = "output"}, "invalid shell output message"},
      {"empty stderr", {.Type = "stderr"}, "invalid shell output message"},
      {"output with size is fine", {.Type = "output", .Data = one, .Rows = 3}, ""},
      {"exit", {.Type = "exit", .ExitCode = 3, .Signal = -2}, ""},
      {"exit with data", {.Type = "exit", .Data = one}, "invalid shell exit message"},
      {"exit with rows", {.Type = "exit", .Rows = 1}, "invalid shell exit message"},
      {"confirmed with cols", {.Type = "exit-confirmed", .Cols = 1}, "invalid shell exit message"},
      {"confirmed", {.Type = "exit-confirmed"}, ""},
      {"input from the agent", {.Type = "input", .Data = one}, "unknown shell server message"},
      {"exit-ack from the agent", {.Type = "exit-ack"}, "unknown shell server message"},
      {"version 2", {.Version = 2, .Type = "output", .Data = one}, "unsupported shell message version"},
      {"version 0 before type", {.Version = 0, .Type = "bogus"}, "unsupported shell message version"},
  };
  for (const Case& c : cases) {
    auto st = validateServerMessage(c.msg);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace brantel::terminal
