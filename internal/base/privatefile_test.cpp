/*
 * Exercises ReadPrivateFile and MkdirAllPrivate on files made in a temporary directory: accepted
 * reads, each refusal's text, sentinel and payload kind, the option switches, a bounded read of a
 * /proc file whose stat size is 0, a file of another owner (root only), and directory creation
 * under a restrictive umask.
 */
#include "internal/base/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"

namespace brantel::base {
namespace {

// The ofstream is a temporary, so the file is closed before chmod; setting the mode explicitly
// keeps the umask from deciding it.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ReadPrivateFile, AcceptsPrivateRegularFile) {
  TestTempDir dir;
  const std::string path = dir.Join("secret");
  WriteFile(path, "hello", 0600);
  EXPECT_EQ(ReadPrivateFile(path).value(), "hello");
  // 0400 also has no group or other bits, so it passes the default 077 check.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_EQ(ReadPrivateFile(path).value(), "hello");
  // Rewriting truncates the file; an empty file passes because min_size defaults to 0.
  WriteFile(path, "", 0600);
  EXPECT_EQ(ReadPrivateFile(path).value(), "");
}

TEST(ReadPrivateFile, Refusals) {
  TestTempDir dir;
  const std::string good = dir.Join("good");
  WriteFile(good, "12345", 0600);
  const std::string open644 = dir.Join("open");
  WriteFile(open644, "x", 0644);
  const std::string link = dir.Join("link");
  // The link points at the 0600 file, so only the link itself can cause the refusal.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir.Join("fifo");
  // Opened with O_NONBLOCK, the FIFO is refused by its type instead of blocking the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

  using Kind = PrivateFileRefusal::Kind;
  // "12345" is 5 bytes: over the maximum of 4, under the minimum of 6.
  PrivateFileOptions small;
  small.max_size = 4;
  PrivateFileOptions big;
  big.min_size = 6;
  struct Case {
    std::string path;
    PrivateFileOptions options;
    const Error* sentinel;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {open644, {}, &ErrUnsafePermissions(), Kind::kPermissions, open644 + " has unsafe permissions 0644"},
      {link, {}, &ErrNotRegularFile(), Kind::kSymlink, link + " is a symbolic link"},
      {fifo, {}, &ErrNotRegularFile(), Kind::kNotRegular, fifo + " is not a regular file"},
      {sub, {}, &ErrNotRegularFile(), Kind::kNotRegular, sub + " is not a regular file"},
      {good, small, &ErrInvalidSize(), Kind::kSize, good + " is larger than 4 bytes"},
      {good, big, &ErrInvalidSize(), Kind::kSize, good + " is smaller than 6 bytes"},
  };
  // Each refusal must match its text, its sentinel and its payload kind.
  for (const Case& c : cases) {
    auto got = ReadPrivateFile(c.path, c.options);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(Is(got.error(), *c.sentinel)) << c.text;
    const auto* facts = As<PrivateFileRefusal>(got.error());
    ASSERT_NE(facts, nullptr) << c.text;
    EXPECT_EQ(facts->kind, c.kind) << c.text;
  }
  // The payload mode holds only the permission bits.
  EXPECT_EQ(As<PrivateFileRefusal>(ReadPrivateFile(open644).error())->mode, 0644u);
}

TEST(ReadPrivateFile, MissingFileKeepsErrno) {
  TestTempDir dir;
  auto got = ReadPrivateFile(dir.Join("none"));
  ASSERT_FALSE(got.has_value());
  // OS failures keep errno and carry no refusal payload.
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);
  EXPECT_EQ(got.error().Text(), "open " + dir.Join("none") + ": no such file or directory");
  EXPECT_EQ(As<PrivateFileRefusal>(got.error()), nullptr);
}

TEST(ReadPrivateFile, Options) {
  TestTempDir dir;
  const std::string target = dir.Join("target");
  WriteFile(target, "data", 0600);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  PrivateFileOptions follow;
  follow.follow_symlinks = true;
  // With follow_symlinks the link opens the target, whose checks pass.
  EXPECT_EQ(ReadPrivateFile(link, follow).value(), "data");

  // Following a link still checks the target.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // 0640 has a group read bit, which the default 077 forbids even through the link.
  EXPECT_TRUE(Is(ReadPrivateFile(link, follow).error(), ErrUnsafePermissions()));

  // Only group/other write refused: 0644 passes, 0664 does not.
  PrivateFileOptions no_write;
  no_write.forbidden_mode_bits = 022;
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  EXPECT_EQ(ReadPrivateFile(target, no_write).value(), "data");
  ASSERT_EQ(::chmod(target.c_str(), 0664), 0);
  EXPECT_TRUE(Is(ReadPrivateFile(target, no_write).error(), ErrUnsafePermissions()));

  // AnyMode ignores the 0666 mode; "data" is 4 bytes, so a maximum of 3 refuses it.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(ReadPrivateFile(target, PrivateFileOptions::AnyMode(4)).value(), "data");
  EXPECT_TRUE(Is(ReadPrivateFile(target, PrivateFileOptions::AnyMode(3)).error(), ErrInvalidSize()));
}

TEST(ReadPrivateFile, SizeLimitOnFilesWithoutSize) {
  // /proc files report size 0 but have content: the read itself is bounded.
  PrivateFileOptions any = PrivateFileOptions::AnyMode(3);
  // Size 0 passes the fstat check, so the refusal comes from the read loop.
  auto got = ReadPrivateFile("/proc/self/status", any);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrInvalidSize()));
  EXPECT_EQ(got.error().Text(), "/proc/self/status is larger than 3 bytes");
}

TEST(ReadPrivateFile, RefusesOtherOwner) {
  // Giving a file to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TestTempDir dir;
  const std::string path = dir.Join("theirs");
  WriteFile(path, "x", 0600);
  ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  auto got = ReadPrivateFile(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), path + " is not owned by the current user");
  EXPECT_TRUE(Is(got.error(), ErrWrongOwner()));
  EXPECT_EQ(As<PrivateFileRefusal>(got.error())->uid, 12345u);
  // AnyMode skips the owner check, so the same file is read.
  EXPECT_EQ(ReadPrivateFile(path, PrivateFileOptions::AnyMode(10)).value(), "x");
}

TEST(MkdirAllPrivate, CreatesParentsWithMode0700) {
  TestTempDir dir;
  // 0277 would turn mkdir's 0700 into 0500, so the mode checked below proves the explicit chmod.
  const mode_t old = ::umask(0077 | 0200);  // a umask that would break 0700
  // The trailing slash exercises the trimming and last-prefix paths.
  const std::string deep = dir.Join("a/b/c/");
  Status st = MkdirAllPrivate(deep);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat s{};
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, 0700u) << sub;
  }
  // Existing directories are fine and keep their mode.
  ASSERT_EQ(::chmod(dir.Join("a").c_str(), 0755), 0);
  // Existing levels are accepted, and "a" keeps the 0755 set just before.
  ASSERT_TRUE(MkdirAllPrivate(dir.Join("a/b")).has_value());
  struct stat s{};
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
}

TEST(MkdirAllPrivate, FileInTheWay) {
  TestTempDir dir;
  WriteFile(dir.Join("file"), "x", 0600);
  // The first prefix, "file", already exists as a regular file, so the walk stops there with
  // ENOTDIR.
  Status st = MkdirAllPrivate(dir.Join("file/sub"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  st = MkdirAllPrivate(dir.Join("file"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mkdir " + dir.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace brantel::base
