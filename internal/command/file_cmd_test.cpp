/*
 * Checks the file command's word split and its listing line by comparing plain strings. Each parse
 * case turns a success into "device|operation|rest" and a failure into the error text followed by
 * its exit code, so one table covers both outcomes. The listing cases pin the columns, the digest
 * suffix and the escaping of control bytes in names.
 */
#include "internal/command/file_cmd_internal.h"

#include <gtest/gtest.h>

#include "internal/command/command_error.h"

namespace brantel::command {
namespace {

TEST(ParseFileInvocation, DeviceOperationAndTheRest) {
  struct Case {
    Args words;
    std::string want;  // device|operation|rest words, or the error and its exit code
  };
  const std::vector<Case> cases = {
      {{"list", "/srv"}, "|list|/srv"},
      {{"agent-1", "stat", "--hash", "/srv/a"}, "agent-1|stat|--hash /srv/a"},
      {{"cancel", "list"}, "|cancel|list"},
      {{}, "file requires DEVICE and an operation 64"},
      {{"agent-1"}, "usage: brantel file DEVICE list|stat|upload|download|edit|mkdir|rename|remove|cancel [OPTIONS] "
                    "PATH... 64"},
      {{"--json", "list"}, "usage: brantel file DEVICE list|stat|upload|download|edit|mkdir|rename|remove|cancel "
                           "[OPTIONS] PATH... 64"},
      {{"agent-1", "copy", "/a"}, "usage: brantel file DEVICE list|stat|upload|download|edit|mkdir|rename|remove|"
                                  "cancel [OPTIONS] PATH... 64"},
  };
  for (const Case& c : cases) {
    auto inv = parseFileInvocation(c.words);
    std::string got;
    if (inv) {
      std::string rest;
      // Rest words are joined with single spaces, and an empty rest leaves the third field empty.
      // An empty device gives a leading "|", as in "|list|/srv".
      for (const auto& w : inv->rest) rest += (rest.empty() ? "" : " ") + w;
      got = inv->device + "|" + inv->operation + "|" + rest;
      // The flag must agree with the device text, so a parse can never report a device without
      // naming it.
      EXPECT_EQ(inv->hasDevice, !inv->device.empty());
    } else {
      // Every failing row expects exit code 64, whether the words are missing or the operation is
      // unknown.
      got = inv.error().Text() + " " + std::to_string(ExitCode(inv.error()));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FormatRemoteEntry, ModeKindSizeTimeNameAndDigest) {
  // The time 1700000000123456789 carries digits below the second. The line drops them and shows
  // 2023-11-14T22:13:20Z.
  admincore::RemoteFileEntry e{"run.sh", "file", 12, 0755, 1700000000123456789, ""};
  EXPECT_EQ(formatRemoteEntry(e), "0755\tfile\t12\t2023-11-14T22:13:20Z\trun.sh\n");
  // 04755 prints as "4755": the field is four octal digits, so the setuid bit takes the place of
  // the leading zero.
  e.Mode = 04755;
  e.SHA256 = std::string(64, 'a');
  EXPECT_EQ(formatRemoteEntry(e), "4755\tfile\t12\t2023-11-14T22:13:20Z\trun.sh\t" + std::string(64, 'a') + "\n");
  // Zero mode, size and time give "0000", "0" and the epoch.
  EXPECT_EQ(formatRemoteEntry({"d", "directory", 0, 0, 0, ""}), "0000\tdirectory\t0\t1970-01-01T00:00:00Z\td\n");
  // The Agent's name keeps to its column.
  EXPECT_EQ(formatRemoteEntry({"a\tb\x1b[0m", "file", 0, 0, 0, ""}),
            "0000\tfile\t0\t1970-01-01T00:00:00Z\ta\\x09b\\x1b[0m\n");
}

}  // namespace
}  // namespace brantel::command
