/*
 * Checks FlagSet against the Go flag rules its header states. Each test builds a new set, binds
 * the same six flags through Define, parses a word list and then checks the bound storage, Args(),
 * the error text, or what was written to an output stream. The table tests make a new FlagSet for
 * every row, so no parsed state or IsSet mark carries from one case to the next. The usage tests
 * compare whole strings, so any change to the sort order, line layout or default formatting in
 * Defaults() must match the expected text byte for byte.
 */
#include "internal/base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace brantel::base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Caller storage for the Var-style definitions; Define overwrites these initial values with the
// flag defaults as each flag is bound.
struct Bound {
  std::string state;
  bool json = false;
  bool verbose = false;
  int64_t count = 0;
  Duration timeout{};
  std::vector<std::string> roots;
};

void Define(FlagSet& fs, Bound& b) {
  fs.StringVar(&b.state, "state", "state.json", "local public state path");
  fs.BoolVar(&b.json, "json", false, "emit machine-readable JSON");
  fs.BoolVar(&b.verbose, "v", false, "verbose");
  fs.IntVar(&b.count, "n", 3, "count");
  fs.DurationVar(&b.timeout, "connect-timeout", 30s, "connection and authentication timeout");
  // The backquoted word in the usage becomes the type name in the listing ("-allow-file-root
  // root") and is printed without its backquotes, as kUsage shows.
  fs.StringListVar(&b.roots, "allow-file-root", "file `root` allowed (repeatable)");
}

// Defaults reach the storage at definition time, before any Parse; an empty parse leaves no flag
// marked as set.
TEST(FlagSet, DefaultsAreStored) {
  FlagSet fs("x");
  Bound b;
  Define(fs, b);
  EXPECT_EQ(b.state, "state.json");
  EXPECT_EQ(b.count, 3);
  EXPECT_EQ(b.timeout, 30s);
  ASSERT_TRUE(fs.Parse({}).has_value());
  EXPECT_TRUE(fs.Args().empty());
  EXPECT_FALSE(fs.IsSet("state"));
}

// Each row gives the words, the expected bound values and the words left in Args(). "-state="
// takes an empty value, so "x" is the first non-flag word. Integers accept base prefixes, a
// leading-zero octal form and underscores: "0x1F" is 31, "-0b101" is -5 and "017" is 15. "1m2.5s"
// is 62.5 s, or 62500ms. Only the first "--" is consumed, and "-" or "" stops parsing and stays in
// Args().
TEST(FlagSet, ParseForms) {
  struct Case {
    Args args;
    std::string state;
    bool json;
    int64_t count;
    Duration timeout;
    std::vector<std::string> roots;
    Args rest;
  };
  const Case cases[] = {
      {{"-state", "a"}, "a", false, 3, 30s, {}, {}},
      {{"--state=b", "--json"}, "b", true, 3, 30s, {}, {}},
      {{"-state=", "x"}, "", false, 3, 30s, {}, {"x"}},
      {{"-state=a=b"}, "a=b", false, 3, 30s, {}, {}},
      {{"-state", "-json"}, "-json", false, 3, 30s, {}, {}},  // a value may start with "-"
      {{"-json", "false"}, "state.json", true, 3, 30s, {}, {"false"}},  // bool takes no next word
      {{"-json=false"}, "state.json", false, 3, 30s, {}, {}},
      {{"--json=0", "-json=T"}, "state.json", true, 3, 30s, {}, {}},
      {{"-n", "0x1F"}, "state.json", false, 31, 30s, {}, {}},
      {{"-n=-0b101"}, "state.json", false, -5, 30s, {}, {}},
      {{"-n", "017"}, "state.json", false, 15, 30s, {}, {}},
      {{"-n", "1_000"}, "state.json", false, 1000, 30s, {}, {}},
      {{"-connect-timeout", "1m2.5s"}, "state.json", false, 3, 62500ms, {}, {}},
      {{"-allow-file-root", "/a", "--allow-file-root=/b"}, "state.json", false, 3, 30s, {"/a", "/b"}, {}},
      {{"-json", "cmd", "-state", "s"}, "state.json", true, 3, 30s, {}, {"cmd", "-state", "s"}},
      {{"-json", "--", "-state", "s"}, "state.json", true, 3, 30s, {}, {"-state", "s"}},
      {{"--", "--"}, "state.json", false, 3, 30s, {}, {"--"}},
      {{"-", "-json"}, "state.json", false, 3, 30s, {}, {"-", "-json"}},
      {{"", "-json"}, "state.json", false, 3, 30s, {}, {"", "-json"}},
  };
  for (const Case& c : cases) {
    FlagSet fs("t");
    Bound b;
    Define(fs, b);
    Status st = fs.Parse(c.args);
    // Every row has at least one word, so c.args[0] is always there to name the failing row.
    ASSERT_TRUE(st.has_value()) << c.args[0] << ": " << st.error().Text();
    EXPECT_EQ(b.state, c.state) << c.args[0];
    EXPECT_EQ(b.json, c.json) << c.args[0];
    EXPECT_EQ(b.count, c.count) << c.args[0];
    EXPECT_EQ(b.timeout, c.timeout) << c.args[0];
    EXPECT_EQ(b.roots, c.roots) << c.args[0];
    EXPECT_EQ(fs.Args(), c.rest) << c.args[0];
  }
}

// "state" counts as set even though the given value equals its default; Has answers from the
// definitions alone.
TEST(FlagSet, IsSetTracksGivenFlags) {
  FlagSet fs("t");
  Bound b;
  Define(fs, b);
  ASSERT_TRUE(fs.Parse({"-state", "state.json", "-v"}).has_value());
  EXPECT_TRUE(fs.IsSet("state"));
  EXPECT_TRUE(fs.IsSet("v"));
  EXPECT_FALSE(fs.IsSet("json"));
  EXPECT_TRUE(fs.Has("json"));
  EXPECT_FALSE(fs.Has("nope"));
}

// rest shows what Parse left unconsumed. An undefined flag consumes its own word, so "a" remains.
// A bad-syntax word stays in Args(). 2^63 is one above the int64 maximum. The tab value is quoted
// in the message as \t.
TEST(FlagSet, Errors) {
  struct Case {
    Args args;
    std::string err;
    Args rest;  // words left after the failure
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--nope=1", "a"}, "flag provided but not defined: -nope", {"a"}},
      {{"-state"}, "flag needs an argument: -state", {}},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error", {}},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range", {}},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error", {}},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error", {}},
      {{"-connect-timeout", "5"}, "invalid value \"5\" for flag -connect-timeout: parse error", {}},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error", {}},
      {{"---json"}, "bad flag syntax: ---json", {"---json"}},
      {{"-=x"}, "bad flag syntax: -=x", {"-=x"}},
      {{"-state", "a", "-n=\t"}, "invalid value \"\\t\" for flag -n: parse error", {}},
  };
  for (const Case& c : cases) {
    FlagSet fs("t");
    Bound b;
    Define(fs, b);
    Status st = fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.err;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
    EXPECT_EQ(fs.Args(), c.rest) << c.err;
  }
}

// With "h" and "help" undefined, each of these words, even one with "=1", is a help request rather
// than an unknown flag.
TEST(FlagSet, HelpRequest) {
  for (const char* word : {"-h", "--help", "-help=1"}) {
    FlagSet fs("t");
    Bound b;
    Define(fs, b);
    Status st = fs.Parse({word});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << word;
    EXPECT_EQ(st.error().Text(), "flag: help requested");
  }
  // A defined -h is an ordinary flag.
  FlagSet fs("t");
  // Once "h" is defined, "-h" sets the bool and the help rule no longer applies.
  bool* h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(*h);
}

// The names are sorted. Bool flags show no type, and the one-letter "-v" keeps its usage on the
// same line after a tab. The string default is quoted. The false bool default and the list flag's
// default are omitted.
constexpr char kUsage[] =
    "Usage of device list:\n"
    "  -allow-file-root root\n"
    "    \tfile root allowed (repeatable)\n"
    "  -connect-timeout duration\n"
    "    \tconnection and authentication timeout (default 30s)\n"
    "  -json\n"
    "    \temit machine-readable JSON\n"
    "  -n int\n"
    "    \tcount (default 3)\n"
    "  -state string\n"
    "    \tlocal public state path (default \"state.json\")\n"
    "  -v\tverbose\n";

// The second set checks the zero-value rule: empty string, zero duration and zero int defaults are
// omitted while a true bool default is shown. A newline in the usage starts a new indented line,
// and "(default true)" follows its last line. An empty set name gives "Usage:".
TEST(FlagSet, UsageLayoutMatchesGo) {
  FlagSet fs("device list");
  Bound b;
  Define(fs, b);
  EXPECT_EQ(fs.DefaultUsage(), kUsage);

  FlagSet other("");
  other.String("empty", "", "no default shown");
  other.DurationFlag("zero", 0s, "zero duration");
  other.Bool("on", true, "line one\nline two");
  other.Int("max", 0, "maximum `count`");
  EXPECT_EQ(other.DefaultUsage(),
            "Usage:\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -max count\n"
            "    \tmaximum count\n"
            "  -on\n"
            "    \tline one\n"
            "    \tline two (default true)\n"
            "  -zero duration\n"
            "    \tzero duration\n");
}

// The same set parses twice, and out.str("") clears the stream between runs. A failure writes the
// complaint and then the usage, help writes the usage alone, and a custom usage still follows the
// complaint line.
TEST(FlagSet, PrintingModeWritesComplaintAndUsage) {
  std::ostringstream out;
  FlagSet fs("device list");
  fs.SetOutput(&out);
  Bound b;
  Define(fs, b);
  Status st = fs.Parse({"-bogus"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "flag provided but not defined: -bogus");
  EXPECT_EQ(out.str(), std::string("flag provided but not defined: -bogus\n") + kUsage);

  out.str("");
  ASSERT_FALSE(fs.Parse({"-help"}).has_value());
  EXPECT_EQ(out.str(), kUsage);  // help: the usage without a complaint

  out.str("");
  FlagSet custom("c");
  custom.SetOutput(&out);
  custom.SetUsage([](std::ostream& o) { o << "usage: c [flags]\n"; });
  ASSERT_FALSE(custom.Parse({"-q"}).has_value());
  EXPECT_EQ(out.str(), "flag provided but not defined: -q\nusage: c [flags]\n");
}

TEST(FlagSet, SilentModeWritesNothing) {
  FlagSet fs("t");
  Bound b;
  Define(fs, b);
  // Nothing to observe but the absence of output; make sure a failure and a
  // help request still come back as errors without an output set.
  EXPECT_FALSE(fs.Parse({"-x"}).has_value());
  // The set is parsed again after a failed parse, and the help request is still reported.
  EXPECT_FALSE(fs.Parse({"-h"}).has_value());
}

}  // namespace
}  // namespace brantel::base
