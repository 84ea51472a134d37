/*
 * Tests both writers in a real temporary directory, checking content with Slurp, permission bits
 * with ModeOf and leftover temporaries with Entries. The cases cover replacement with a new mode,
 * a symbolic link at the target, failures before and after the temporary exists, refusal of an
 * existing or dangling name, and the forms of DirOf.
 */
#include "internal/base/atomicfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"

namespace brantel::base {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file-type bits of st_mode; EXPECT is used because gtest's ASSERT cannot
// appear in a function that returns a value.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Names in dir other than the ones given: temporary files must not stay.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so comparing against an expected list does not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplaces) {
  TestTempDir dir;
  const std::string path = dir.Join("state.json");
  // The umask is process-wide, so it is changed around this one call only and restored right
  // after.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(WriteFileAtomic(path, "one").has_value());
  ::umask(old);
  EXPECT_EQ(Slurp(path), "one");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The second write uses an explicit 0644 without a directory sync; the mode must change on
  // replacement, and no dot-file may remain.
  ASSERT_TRUE(WriteFileAtomic(path, "two", {.mode = 0644, .sync_dir = false}).has_value());
  EXPECT_EQ(Slurp(path), "two");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json"});
}

// rename replaces the link entry itself, so the target keeps "keep" and path becomes a regular
// file holding "new".
TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TestTempDir dir;
  const std::string target = dir.Join("target");
  std::ofstream(target) << "keep";
  const std::string path = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new").has_value());
  EXPECT_EQ(Slurp(target), "keep");
  EXPECT_EQ(Slurp(path), "new");
}

TEST(WriteFileAtomic, FailureLeavesNothingBehind) {
  TestTempDir dir;
  // The parent directory does not exist, so creating the temporary fails first, with ENOENT and
  // the OS text appended to the message.
  Status st = WriteFileAtomic(dir.Join("missing/x"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
  EXPECT_EQ(st.error().Text(), "create temporary file for " + dir.Join("missing/x") + ": no such file or directory");

  // Renaming over a directory fails; the temporary file is removed.
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("d/inner").c_str(), 0700), 0);
  std::ofstream(dir.Join("d/inner/f")) << "x";
  // The target is a non-empty directory, so the temporary is created and written but rename fails;
  // Entries then shows that the temporary was removed.
  st = WriteFileAtomic(dir.Join("d/inner"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("rename " + dir.Join("d/inner") + ": ", 0), 0u) << st.error().Text();
  EXPECT_EQ(Entries(dir.Join("d")), std::vector<std::string>{"inner"});
}

TEST(WriteFileCreateOnly, CreatesOnceThenRefuses) {
  TestTempDir dir;
  const std::string path = dir.Join("identity.private.cbor");
  ASSERT_TRUE(WriteFileCreateOnly(path, "secret-1").has_value());
  EXPECT_EQ(Slurp(path), "secret-1");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The second call must fail with EEXIST and leave the first secret in place.
  Status again = WriteFileCreateOnly(path, "secret-2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().Text(), "create " + path + ": file exists");
  EXPECT_EQ(Slurp(path), "secret-1");

  // A dangling symbolic link also occupies the name.
  const std::string dangling = dir.Join("dangling");
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);
  // lstat sees the dangling link, so the call refuses and never creates the file the link points
  // to.
  EXPECT_EQ(ErrnoOf(WriteFileCreateOnly(dangling, "x").error()), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere")));
  // No temporary dot-file remains after either refusal.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"dangling", "identity.private.cbor"}));
}

TEST(DirOf, Forms) {
  EXPECT_EQ(DirOf("a/b/c"), "a/b");
  EXPECT_EQ(DirOf("/c"), "/");
  EXPECT_EQ(DirOf("c"), ".");
}

}  // namespace
}  // namespace brantel::base
