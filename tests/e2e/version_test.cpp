// The version report as a user and a script see it.
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/run.h"

namespace brantel::e2e {
namespace {

// The whole of standard output must match, including the single trailing newline written inside
// the raw string. Groups 1 to 5 capture version, commit, built_at, toolchain and arch, and the
// JSON check below reuses them. The commit is either "unknown" or exactly twelve lowercase hex
// digits, optionally followed by "-dirty".
const std::regex kLine(
    R"(brantel version=(\S+) commit=(unknown|[0-9a-f]{12}(?:-dirty)?) built_at=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) toolchain=((?:gcc|clang)\d+\.\d+\.\d+) target=linux/(amd64|arm64)
)");

TEST(VersionTest, TextAndJSONReportTheSameBuild) {
  TempHome home;
  RunResult text = RunBrantel({"version"}, home.Env());
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  std::smatch m;
  // regex_match needs the entire output to match, so any extra line or text fails here, and `m`
  // keeps the captured fields for the JSON comparison.
  ASSERT_TRUE(std::regex_match(text.out, m, kLine)) << text.out;

  RunResult json = RunBrantel({"version", "--json"}, home.Env());
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "");
  ASSERT_TRUE(json.out.ends_with("}\n"));
  // The only newline is the last character, so the report is exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
  // The expected text is built from the fields the text form printed, so both forms must report
  // the same build, with members in exactly this order, os fixed to "linux" and nothing else in
  // between.
  EXPECT_EQ(json.out,
            R"({"component":"brantel","version":")" + m[1].str() + R"(","commit":")" + m[2].str() +
                R"(","built_at":")" + m[3].str() + R"(","toolchain":")" + m[4].str() +
                R"(","os":"linux","arch":")" + m[5].str() + "\"}\n");
  // Beyond the byte comparison, the output must also parse as JSON.
  EXPECT_TRUE(nlohmann::json::accept(json.out));

  // The single-dash and explicit forms of the flag.
  EXPECT_EQ(RunBrantel({"version", "-json"}, home.Env()).out, json.out);
  EXPECT_EQ(RunBrantel({"version", "--json=true"}, home.Env()).out, json.out);
  // An explicit false selects the text report, byte for byte the same as the plain command.
  EXPECT_EQ(RunBrantel({"version", "--json=false"}, home.Env()).out, text.out);
}

TEST(VersionTest, PositionalWordsAndUnknownFlagsFail) {
  TempHome home;
  RunResult extra = RunBrantel({"version", "extra"}, home.Env());
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "brantel: version accepts no positional arguments\n");

  RunResult afterFlag = RunBrantel({"version", "--json", "extra"}, home.Env());
  EXPECT_EQ(afterFlag.exitCode, 1);
  EXPECT_EQ(afterFlag.out, "");
  // With --json given before the stray word, the error reaches stderr as JSON; only its closing
  // members are pinned here.
  EXPECT_TRUE(afterFlag.err.ends_with(R"("message":"version accepts no positional arguments","retryable":false}})"
                                      "\n"))
      << afterFlag.err;

  RunResult unknown = RunBrantel({"version", "--bogus"}, home.Env());
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  // Exit 1, nothing on stdout, the usage of the one defined flag, and then brantel's own line
  // repeating the error.
  EXPECT_EQ(unknown.err,
            "flag provided but not defined: -bogus\n"
            "Usage of version:\n"
            "  -json\n"
            "    \temit machine-readable JSON\n"
            "brantel: flag provided but not defined: -bogus\n");

  // Asking for help is also a failure: exit 1, with usage and the help error on stderr.
  RunResult help = RunBrantel({"version", "-h"}, home.Env());
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of version:\n"
            "  -json\n"
            "    \temit machine-readable JSON\n"
            "brantel: flag: help requested\n");
}

TEST(VersionTest, RunsWhateverThePolicySays) {
  TempHome home;
  // One well-formed policy and one unparseable file; neither may change the exit code, the output
  // or stderr.
  for (const char* body : {R"({"ai_authorization":{"enabled":true}})", "{broken"}) {
    SCOPED_TRACE(body);
    home.WriteFile(".config/brantel/desktop/config.json", body);
    RunResult r = RunBrantel({"version", "--json"}, home.Env());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with(R"({"component":"brantel",)")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(VersionTest, AClosedOutputIsAFailure) {
  TempHome home;
  // Standard output already closed by the reader: the write fails and the
  // command reports it instead of claiming success.
  RunOptions options;
  options.env = home.Env();
  // The shell gets the binary as $0, closes its own descriptor 1 with `>&-` and then execs brantel
  // with no standard output at all.
  RunResult r = RunProgram("/bin/sh", {"-c", "exec \"$0\" version >&-", BrantelBinary()}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("brantel: write version report: ")) << r.err;

  // A reader that went away: the write fails (no death by SIGPIPE).
  options.outputReaderGone = true;
  RunResult gone = RunProgram(BrantelBinary(), {"version"}, options);
  // Signal 0 means the process ended on its own instead of being killed by SIGPIPE.
  EXPECT_EQ(gone.signal, 0);
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, "brantel: write version report: broken pipe\n");
}

}  // namespace
}  // namespace brantel::e2e
