/*
 * Tests the path, key-store and file helpers declared in node.h against a real temporary
 * directory. ScopedEnv swaps environment variables for DefaultPaths and restores them when each
 * scope ends, and KeyStore is judged by the dynamic type of the store it returns. ReadSecretFile
 * and ReadArtifact read files that WriteFile gives chosen contents and modes, as well as symbolic
 * links, FIFOs and sparse files. WritePublicFile is judged by the modes and directory entries it
 * leaves behind. Most cases compare the exact error text, so a changed message must be changed
 * here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/node/node.h"

namespace brantel::node {
namespace {

using ::testing::HasSubstr;

// The mode is set with chmod afterwards because the stream creates the file under the process
// umask, and the inner block closes the stream first. On failure the ASSERT returns only from this
// helper, and the calling test goes on.
void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can put it back, and a null value
  // removes the variable instead of setting it. name_ points at the caller's string, so that
  // string must outlive this object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each inner block restores the environment when it ends, so the next block starts from the
// process's own values plus what it sets. With XDG_CONFIG_HOME "/cfg" and node "admin", the paths
// are "/cfg" + "/brantel/admin/" + file name. Without it, HOME "/home/u" gives
// "/home/u/.config/brantel/admin/" + file name.
TEST(DefaultPathsTest, UnderTheUserConfigDirectory) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    auto p = DefaultPaths("admin");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StatePath, "/cfg/brantel/admin/state.json");
    EXPECT_EQ(p->KeyDir, "/cfg/brantel/admin/keys");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    auto p = DefaultPaths("admin");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->StatePath, "/home/u/.config/brantel/admin/state.json");
    EXPECT_EQ(p->KeyDir, "/home/u/.config/brantel/admin/keys");
  }
  {
    // A relative $XDG_CONFIG_HOME is ignored.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    // "relative" gives the same path as an unset XDG_CONFIG_HOME, so only an absolute value is
    // used.
    EXPECT_EQ(DefaultPaths("admin")->StatePath, "/home/u/.config/brantel/admin/state.json");
  }
}

// The empty mode and "platform" both give a PlatformStore, and "file" gives a FileStore whose Dir
// is the argument unchanged. Modes match case-sensitively. The refused mode is quoted with
// escapes, so the newline appears as backslash-n.
TEST(KeyStoreTest, Modes) {
  auto platform = KeyStore("platform", "/ignored");
  ASSERT_TRUE(platform);
  EXPECT_NE(dynamic_cast<const keystore::PlatformStore*>(platform->get()), nullptr);
  auto def = KeyStore("", "");
  ASSERT_TRUE(def);
  EXPECT_NE(dynamic_cast<const keystore::PlatformStore*>(def->get()), nullptr);
  auto file = KeyStore("file", "/keys");
  ASSERT_TRUE(file);
  const auto* fs = dynamic_cast<const keystore::FileStore*>(file->get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Dir, "/keys");
  EXPECT_EQ(KeyStore("file", "")->get() != nullptr, true);  // the directory is not checked here
  EXPECT_EQ(KeyStore("Platform", "").error().Text(), "unsupported key store mode \"Platform\"");
  EXPECT_EQ(KeyStore("fi\nle", "").error().Text(), "unsupported key store mode \"fi\\nle\"");
}

// Lengths are counted after trimming: the 32-byte token is the minimum, 31 plus a newline trims to
// 31, 40 blanks trim to 0, 4096 is the maximum and 4097 is over it. The huge case is 32 + 70000 =
// 70032 bytes, beyond the 64 KiB read bound, and it fails even though trimming would leave 32.
// U+00A0 and U+2003 are trimmed too. 0400 is accepted, while 0644 and 0602 are refused.
TEST(ReadSecretFileTest, Table) {
  base::TestTempDir dir;
  const std::string token(32, 't');
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string want_text;   // when it succeeds
    std::string want_error;  // else
  };
  const std::vector<Case> cases = {
      {"exact", token, 0600, token, ""},
      {"trimmed", " \t\n" + token + "\n\n ", 0600, token, ""},
      {"unicode space", "\u00a0" + token + "\u2003", 0600, token, ""},
      {"inner space kept", "ab " + std::string(30, 'c'), 0600, "ab " + std::string(30, 'c'), ""},
      {"read-only", token, 0400, token, ""},
      {"longest", std::string(4096, 'x'), 0600, std::string(4096, 'x'), ""},
      {"31 and a newline", std::string(31, 't') + "\n", 0600, "", "secret file has invalid length"},
      {"too long", std::string(4097, 'x'), 0600, "", "secret file has invalid length"},
      {"blanks only", std::string(40, ' '), 0600, "", "secret file has invalid length"},
      {"huge", token + std::string(70000, ' '), 0600, "", "secret file has invalid length"},
      {"group readable", token, 0644, "", "secret file permissions are 0644, require 0600 or stricter"},
      {"other writable", token, 0602, "", "secret file permissions are 0602, require 0600 or stricter"},
  };
  // All cases use the one path, and the case name labels any failure.
  for (const auto& c : cases) {
    const std::string path = dir.Join("token");
    WriteFile(path, c.content, c.mode);
    auto got = ReadSecretFile(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    }
  }
}

// The checks apply to what the path opens: a link to a 0600 file is followed and read, while a
// FIFO is refused with its path in the message. A missing file keeps its errno, so ErrnoOf still
// yields ENOENT. The sparse file is 1 << 34 = 17179869184 bytes (16 GiB) with nothing written, so
// it costs no disk space yet exceeds the length bound.
TEST(ReadSecretFileTest, ChecksTheOpenedFile) {
  base::TestTempDir dir;
  const std::string target = dir.Join("target");
  WriteFile(target, std::string(40, 'k'), 0600);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(*ReadSecretFile(link), std::string(40, 'k'));

  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadSecretFile(fifo).error().Text(), fifo + " is not a regular file");

  auto missing = ReadSecretFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  const std::string sparse = dir.Join("sparse");
  WriteFile(sparse, "", 0600);
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 34), 0);
  EXPECT_EQ(ReadSecretFile(sparse).error().Text(), "secret file has invalid length");
}

// out/nested is created with 0700 and the file with 0600; the & 07777 drops the file-type bits.
// The second write replaces the file with exactly kMaxArtifactSize = 1048576 bytes, the largest
// size accepted. It leaves the directory at the 0755 set by chmod, and request.cbor stays the only
// entry. Sizes 0 and 1048577 are refused, and the file keeps its content.
TEST(PublicFileTest, WriteAndRead) {
  base::TestTempDir dir;
  const std::string path = dir.Join("out/nested/request.cbor");
  const Bytes first = {1, 2, 3};
  ASSERT_TRUE(WritePublicFile(path, first));
  EXPECT_EQ(*ReadArtifact(path), first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.Join("out/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Replacement; an existing directory keeps its mode; no temporary left.
  ASSERT_EQ(::chmod(dir.Join("out/nested").c_str(), 0755), 0);
  const Bytes big(kMaxArtifactSize, 0xAB);
  ASSERT_TRUE(WritePublicFile(path, big));
  EXPECT_EQ(*ReadArtifact(path), big);
  ASSERT_EQ(::stat(dir.Join("out/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("out/nested")))
    EXPECT_EQ(e.path().filename(), "request.cbor");

  EXPECT_EQ(WritePublicFile(path, Bytes{}).error().Text(), "invalid public artifact size");
  EXPECT_EQ(WritePublicFile(path, Bytes(kMaxArtifactSize + 1)).error().Text(), "invalid public artifact size");
  EXPECT_EQ(*ReadArtifact(path), big);

  // The rename fails onto a directory: error as it is, nothing left behind.
  std::filesystem::create_directories(dir.Join("out/taken/x"));
  // out/taken is a non-empty directory, so the final rename fails, and no temporary with the
  // ".artifact-" prefix may stay beside the target.
  auto st2 = WritePublicFile(dir.Join("out/taken"), first);
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().Text(), HasSubstr("rename "));
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("out")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".artifact-")) << e.path();
}

// The same size bound applies on reading: 0 bytes, 1048577 bytes and a 16 GiB sparse file all get
// one message.
TEST(PublicFileTest, ReadArtifactRefusals) {
  base::TestTempDir dir;
  const std::string empty = dir.Join("empty");
  WriteFile(empty, "", 0644);
  EXPECT_EQ(ReadArtifact(empty).error().Text(), "artifact has invalid size");

  const std::string over = dir.Join("over");
  WriteFile(over, std::string(kMaxArtifactSize + 1, 'x'), 0644);
  EXPECT_EQ(ReadArtifact(over).error().Text(), "artifact has invalid size");

  const std::string sparse = dir.Join("sparse");
  WriteFile(sparse, "", 0644);
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 34), 0);
  EXPECT_EQ(ReadArtifact(sparse).error().Text(), "artifact has invalid size");

  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadArtifact(fifo).error().Text(), fifo + " is not a regular file");

  // Artifacts are public: any mode is read, links are followed.
  const std::string shared = dir.Join("shared");
  WriteFile(shared, "abc", 0644);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(shared.c_str(), link.c_str()), 0);
  EXPECT_EQ(*ReadArtifact(link), (Bytes{'a', 'b', 'c'}));

  auto missing = ReadArtifact(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

}  // namespace
}  // namespace brantel::node
