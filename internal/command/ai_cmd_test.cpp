/*
 * Checks how parseExternalAI turns command words into an AIInvocation and how readAILocalFile
 * reads local files. Each test gets a fresh temporary directory from SetUp, which TearDown
 * deletes, and write() places fixture files in it. ParseForms runs a table of word lists, each
 * expecting either an exact error text or a successful parse with an optional check. LocalFiles
 * covers the size limit, links, directories and FIFOs.
 */
#include "internal/command/ai_cmd_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace brantel::command {
namespace {

namespace fs = std::filesystem;

class AICommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; a failed
    // ASSERT here stops the test before dir_ is used.
    char tmpl[] = "/tmp/ai-cmd-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also takes the link and FIFO that LocalFiles creates, so no test leaves files
  // behind.
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps NUL and 0xff bytes intact; the temporary stream closes at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::string dir_;
};

TEST_F(AICommandTest, ParseForms) {
  const std::string text = write("text.txt", "hello\n");
  // The length 3 is needed, because without it the string would stop at the embedded NUL and the
  // file would hold only "a".
  const std::string nul = write("nul.txt", std::string("a\0b", 3));
  const std::string bin = write("bin", std::string("\x00\xff", 2));
  struct Case {
    const char* name;
    Args words;
    const char* error;  // nullptr: parsed
    // Left empty when a case only checks that parsing succeeds; it is called only for cases whose
    // error is nullptr.
    std::function<void(const AIInvocation&)> check = {};
  };
  // Cases run in order, and each one runs even after an earlier one fails, unless an ASSERT stops
  // the loop.
  const Case cases[] = {
      {"nothing", {}, "AI operation required"},
      {"devices", {"devices", "--json"}, nullptr,
       [](const AIInvocation& i) {
         EXPECT_EQ(i.request.Operation, "devices");
         EXPECT_TRUE(i.json);
         // With no --timeout flag, the request gets 120 seconds.
         EXPECT_EQ(i.request.TimeoutSeconds, 120);
       }},
      {"devices with an instance", {"devices", "I"}, "unexpected arguments"},
      {"inspect without instance", {"inspect"}, "exact device instance required"},
      {"inspect extra word", {"inspect", "I", "x"}, "unexpected arguments"},
      {"exec", {"exec", "I", "--timeout", "1500ms", "--approval", "A", "--", "ls", "-l"}, nullptr,
       [](const AIInvocation& i) {
         EXPECT_EQ(i.request.Instance, "I");
         EXPECT_EQ(i.request.Argv, (Args{"ls", "-l"}));
         // 1500ms becomes 2 seconds, so a fraction of a second counts as a whole second and is not
         // dropped to 1.
         EXPECT_EQ(i.request.TimeoutSeconds, 2);
         EXPECT_EQ(i.request.ApprovalID, "A");
         EXPECT_FALSE(i.json);
       }},
      {"exec without command", {"exec", "I"}, "exec requires 1\u201364 arguments"},
      {"exec empty command", {"exec", "I", "--", ""}, "invalid command argument"},
      {"timeout over 30m", {"exec", "I", "--timeout", "31m", "--", "ls"}, "timeout must be positive and at most 30m"},
      {"timeout zero", {"exec", "I", "--timeout", "0s", "--", "ls"}, "timeout must be positive and at most 30m"},
      {"timeout 30m", {"exec", "I", "--timeout", "30m", "--", "ls"}, nullptr,
       [](const AIInvocation& i) { EXPECT_EQ(i.request.TimeoutSeconds, 1800); }},
      {"unknown flag", {"exec", "I", "--bogus", "--", "ls"}, "flag provided but not defined: -bogus"},
      {"file without operation", {"file", "I"}, "file operation required"},
      {"file list", {"file", "I", "list", "/etc"}, nullptr,
       [](const AIInvocation& i) {
         // A file sub-operation is joined to its group as "file.<sub>", and its single word is the
         // remote path.
         EXPECT_EQ(i.request.Operation, "file.list");
         EXPECT_EQ(i.request.Path, "/etc");
       }},
      {"file read two paths", {"file", "I", "read", "/a", "/b"}, "one remote path required"},
      {"file write", {"file", "I", "write", "--expected-sha256", std::string(64, 'b'), "/etc/x", text}, nullptr,
       [](const AIInvocation& i) {
         // For write, the second word names a local text file whose contents become Content; the
         // expected hash passes through unchanged.
         EXPECT_EQ(i.request.Content, "hello\n");
         EXPECT_EQ(i.request.ExpectedSHA256, std::string(64, 'b'));
       }},
      {"file write with NUL", {"file", "I", "write", "/etc/x", nul}, "file write requires UTF-8 text without NUL bytes"},
      {"file write one word", {"file", "I", "write", "/etc/x"}, "write requires REMOTE_PATH LOCAL_TEXT_FILE"},
      {"file upload", {"file", "I", "upload", "--overwrite", bin, "/r"}, nullptr,
       [](const AIInvocation& i) {
         EXPECT_EQ(i.request.Path, "/r");
         // Upload takes its words in the opposite order to write (LOCAL then REMOTE) and carries
         // raw bytes in Data rather than text.
         EXPECT_EQ(i.request.Data, (codec::Bytes{0x00, 0xff}));
         EXPECT_TRUE(i.request.Overwrite);
       }},
      {"file upload missing local", {"file", "I", "upload", "/nonexistent/x", "/r"},
       "open /nonexistent/x: no such file or directory"},
      {"file upload one word", {"file", "I", "upload", "/r"}, "upload requires LOCAL_FILE REMOTE_PATH"},
      {"file download relative", {"file", "I", "download", "/r", "out/./x"}, nullptr,
       [](const AIInvocation& i) {
         // The relative local target is made absolute against the current directory and
         // normalized, so "out/./x" becomes cwd + "/out/x"; it is kept outside the request.
         EXPECT_EQ(i.localDownload, fs::current_path().string() + "/out/x");
         EXPECT_EQ(i.request.Path, "/r");
       }},
      {"file download one word", {"file", "I", "download", "/r"}, "download requires REMOTE_PATH LOCAL_FILE"},
      {"overwrite on download", {"file", "I", "download", "--overwrite", "/r", "x"}, "overwrite only applies to upload"},
      {"file other", {"file", "I", "edit", "/r"},
       "unsupported AI operation; use devices, inspect, exec or file list/read/write/upload/download"},
      {"other operation", {"shell", "I"},
       "unsupported AI operation; use devices, inspect, exec or file list/read/write/upload/download"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    auto inv = parseExternalAI(c.words);
    if (c.error != nullptr) {
      // ASSERT rather than EXPECT, so a case that should fail but parses never reaches error() on
      // a success value.
      ASSERT_FALSE(inv);
      EXPECT_EQ(inv.error().Text(), c.error);
      continue;
    }
    // The streamed text shows the unexpected error when a case that should parse fails.
    ASSERT_TRUE(inv) << inv.error().Text();
    if (c.check) c.check(*inv);
  }
}

TEST_F(AICommandTest, LocalFiles) {
  const std::string ok = write("ok", "12345");
  // A limit equal to the file size (5 bytes) is accepted, so the limit is inclusive.
  auto data = readAILocalFile(ok, 5);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "12345");
  // Through a link too.
  ASSERT_EQ(symlink(ok.c_str(), (dir_ + "/link").c_str()), 0);
  // The link is followed to its regular target and read like the file itself.
  EXPECT_TRUE(readAILocalFile(dir_ + "/link", 5));

  const char* kUnsupported = "local source is not a supported regular file within the transfer limit";
  // One byte over the limit is refused before reading, with the same text as a directory rather
  // than the "exceeds" text.
  auto big = readAILocalFile(ok, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), kUnsupported);
  auto dir = readAILocalFile(dir_, 1024);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), kUnsupported);
  // A FIFO without a writer must not hang the command.
  const std::string fifo = dir_ + "/fifo";
  // mkfifo creates the FIFO at mode 0600, and it is rejected with the same unsupported text as a
  // directory.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto f = readAILocalFile(fifo, 1024);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), kUnsupported);
}

}  // namespace
}  // namespace brantel::command
