/*
 * Tests the key store: ValidateRef against a table of exact error texts, FileStore in a fresh
 * temporary directory and PlatformStore against a live Secret Service session. Each fixture gives
 * its tests private state: FileStoreTest a nested directory under a temporary root,
 * PlatformStoreTest a per-run reference prefix whose items TearDown deletes. Create-only behaviour
 * is raced between processes: FileStore through forked children released at one barrier,
 * PlatformStore through re-executed copies of this binary that run only PlatformStoreChild.Put and
 * report by exit code.
 */
#include "internal/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"
#include "internal/keystore/test_support_internal.h"
#include "internal/platform/secret_service.h"

namespace brantel::keystore {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// Copies the characters of s into a byte vector, so test values can be written as text.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each expected text is compared whole, so the table pins the quoting of the bad character and the
// order of checks: length before characters, and only the first bad character reported.
TEST(ValidateRefTest, Table) {
  struct Case {
    std::string ref;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"identity-0123456789abcdef0123456789abcdef", ""},
      {"audit-ABC_def.1", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "invalid secret reference length"},
      {"", "invalid secret reference length"},
      {"a/b", "invalid character '/' in secret reference"},
      {"ok-\xc3\xa9", "invalid character '\xc3\xa9' in secret reference"},
      {"a b", "invalid character ' ' in secret reference"},
      {"a'b", "invalid character '\\'' in secret reference"},
      {"a\nb", "invalid character '\\n' in secret reference"},
      {std::string("a\0b", 3), "invalid character '\\x00' in secret reference"},
      {"a\xff", "invalid character '\xef\xbf\xbd' in secret reference"},
      {"x/y:z", "invalid character '/' in secret reference"},  // the first one counts
      {std::string(129, '/'), "invalid secret reference length"},  // length before characters
  };
  for (const auto& c : cases) {
    auto st = ValidateRef(c.ref);
    if (c.want.empty()) {
      // gtest builds the streamed message only when the expectation fails, so st.error() is read
      // only when st holds an error.
      EXPECT_TRUE(st.has_value()) << c.ref << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.ref;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

class FileStoreTest : public ::testing::Test {
 protected:
  // Two levels that do not exist yet below the temporary root, so Put must create the parents and
  // a test can see whether anything was made.
  void SetUp() override { store_.Dir = root_.Join("nested/keys"); }

  std::string SecretPath(const std::string& ref) const { return store_.Dir + "/" + ref + ".private.cbor"; }
  // Plants a secret file directly, skipping Put; test::WriteFile sets the mode with fchmod, so the
  // umask does not change it.
  void WriteRaw(const std::string& ref, std::string_view content, mode_t mode) const {
    stdfs::create_directories(store_.Dir);
    test::WriteFile(SecretPath(ref), content, mode);
  }
  // Lists leftover ".secret-" temporaries; the tests expect none after a successful or a failed
  // Put.
  std::vector<std::string> TempNames() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(store_.Dir))
      if (e.path().filename().string().starts_with(".secret-")) out.push_back(e.path().string());
    return out;
  }

  base::TestTempDir root_;
  FileStore store_;
};

TEST_F(FileStoreTest, PutGetDeleteRoundTrip) {
  std::vector<std::uint8_t> big(kMaxSecretSize);
  // i * 7 truncated to a byte: since 7 is odd, each run of 256 bytes holds all 256 values, so
  // every byte value is stored and read back.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(store_.Put("identity-big", big));
  ASSERT_TRUE(store_.Put("audit-one", Bytes("x")));

  auto got = store_.Get("identity-big");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(*store_.Get("audit-one"), Bytes("x"));

  struct stat st {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(SecretPath("identity-big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(TempNames().empty());

  ASSERT_TRUE(store_.Delete("identity-big"));
  auto gone = store_.Get("identity-big");
  ASSERT_FALSE(gone);
  // SameAs compares identity, not text, so this also checks that the sentinel comes back
  // unwrapped.
  EXPECT_TRUE(gone.error().SameAs(ErrSecretNotFound()));
}

TEST_F(FileStoreTest, PutTightensAnExistingDirectory) {
  stdfs::create_directories(store_.Dir);
  // Loosened to 0755 first, so the check below shows Put narrowing an existing directory to 0700,
  // not only creating it that way.
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0755), 0);
  ASSERT_TRUE(store_.Put("r", Bytes("v")));
  struct stat st {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FileStoreTest, InvalidSizesCreateNothing) {
  // 0 and 65537 lie just outside 1 to 65536; the size is checked before the directory is made, so
  // nothing appears on disk.
  for (std::size_t n : {std::size_t{0}, kMaxSecretSize + 1}) {
    std::vector<std::uint8_t> v(n, 1);
    auto st = store_.Put("r", v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid secret size");
    EXPECT_FALSE(stdfs::exists(store_.Dir));
  }
}

TEST_F(FileStoreTest, SecondPutFailsAndKeepsTheFirst) {
  ASSERT_TRUE(store_.Put("identity-a", Bytes("first")));
  auto st = store_.Put("identity-a", Bytes("second"));
  ASSERT_FALSE(st);
  // The loser fails at the hard link, from its temporary file to the taken final name, and the
  // error keeps EEXIST.
  EXPECT_THAT(st.error().Text(), StartsWith("commit secret: link " + store_.Dir + "/.secret-"));
  EXPECT_THAT(st.error().Text(), HasSubstr(" " + SecretPath("identity-a") + ": "));
  EXPECT_EQ(base::ErrnoOf(st.error()), EEXIST);
  EXPECT_EQ(*store_.Get("identity-a"), Bytes("first"));
  EXPECT_TRUE(TempNames().empty());
}

TEST_F(FileStoreTest, MissingSecretIsTheSharedSentinel) {
  auto got = store_.Get("never");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrSecretNotFound()));
  EXPECT_EQ(got.error().Text(), "secret not found");
  auto del = store_.Delete("never");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().SameAs(ErrSecretNotFound()));
}

// Get is probed with files written outside Put: group-readable, owner read-only, empty, a symlink,
// a FIFO, a huge sparse file and one byte over the limit.
TEST_F(FileStoreTest, ReadChecksTheOpenedFile) {
  WriteRaw("group", "secret", 0640);
  WriteRaw("readonly", "secret", 0400);
  WriteRaw("empty", "", 0600);
  WriteRaw("target", "linked", 0600);
  ASSERT_EQ(::symlink(SecretPath("target").c_str(), SecretPath("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(SecretPath("fifo").c_str(), 0600), 0);
  // A huge sparse file: only the limit plus one byte may be read.
  {
    int fd = ::open(SecretPath("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 2^34 bytes, 16 GiB, with no data written.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 34), 0);
    ::close(fd);
  }
  WriteRaw("max", std::string(kMaxSecretSize + 1, 'z'), 0600);

  EXPECT_EQ(store_.Get("group").error().Text(), "secret \"group\" permissions are 0640, require 0600 or stricter");
  EXPECT_EQ(*store_.Get("readonly"), Bytes("secret"));
  EXPECT_EQ(store_.Get("empty").error().Text(), "stored secret has invalid size");
  EXPECT_EQ(*store_.Get("link"), Bytes("linked"));
  EXPECT_EQ(store_.Get("fifo").error().Text(), "secret \"fifo\" is not a regular file");
  EXPECT_EQ(store_.Get("huge").error().Text(), "stored secret has invalid size");
  EXPECT_EQ(store_.Get("max").error().Text(), "stored secret has invalid size");
}

// Order of checks: ValidateRef, then the empty directory, then the value size; an empty reference
// with an empty value gives the reference error, a valid reference with an empty value the
// directory error.
TEST_F(FileStoreTest, EmptyDirectoryAfterTheReferenceCheck) {
  FileStore empty;
  EXPECT_EQ(empty.Put("r", Bytes("v")).error().Text(), "empty key store directory");
  EXPECT_EQ(empty.Get("r").error().Text(), "empty key store directory");
  EXPECT_EQ(empty.Delete("r").error().Text(), "empty key store directory");
  EXPECT_EQ(empty.Put("", Bytes("v")).error().Text(), "invalid secret reference length");
  EXPECT_EQ(empty.Get("a/b").error().Text(), "invalid character '/' in secret reference");
  EXPECT_EQ(empty.Delete("").error().Text(), "invalid secret reference length");
  EXPECT_EQ(store_.Put("", {}).error().Text(), "invalid secret reference length");  // before the size
  EXPECT_EQ(empty.Put("r", {}).error().Text(), "empty key store directory");
}

// A regular file stands where a directory should be, so mkdir of its path fails with ENOTDIR for
// Put, and Get fails at its open the same way.
TEST_F(FileStoreTest, DirectoryThatCannotBeCreated) {
  test::WriteFile(root_.Join("file"), "x", 0600);
  FileStore blocked(root_.Join("file/keys"));
  auto st = blocked.Put("r", Bytes("v"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "create key store: mkdir " + root_.Join("file") + ": not a directory");
  EXPECT_EQ(blocked.Get("r").error().Text(),
            "stat secret: open " + root_.Join("file/keys/r.private.cbor") + ": not a directory");
}

TEST_F(FileStoreTest, CreateOnlyBetweenProcesses) {
  const int kWriters = 8;
  // Eight forked writers with distinct values, released together by RaceWriters; the lambda's
  // result becomes each child's exit code.
  auto winners = test::RaceWriters(kWriters, [&](int i) {
    return store_.Put("identity-race", Bytes("value-" + std::to_string(i))).has_value();
  });
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(*store_.Get("identity-race"), Bytes("value-" + std::to_string(winners[0])));
  EXPECT_TRUE(TempNames().empty());
}

// The platform store against a real Secret Service in a private D-Bus
// session (scripts/with-secret-service starts one).
class PlatformStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set by the wrapper script once a session bus and keyring run; otherwise every test of this
    // fixture is skipped.
    const char* ready = std::getenv("BRANTEL_SECRET_SERVICE_READY");
    if (!ready || std::string(ready) != "1")
      GTEST_SKIP() << "no Secret Service: run under scripts/with-secret-service (needs dbus-run-session and "
                      "gnome-keyring-daemon)";
    // The per-user lock file goes to a private configuration directory.
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    // Process id plus a random number keep the references of parallel or repeated runs apart.
    prefix_ = "brantel-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()) + "-";
  }
  void TearDown() override {
    // Best effort: an item the test already deleted, or never created, makes DeleteSecretItem
    // fail, and that is ignored.
    for (const auto& ref : used_) (void)platform::DeleteSecretItem(kPlatformService, ref);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string Ref(const std::string& name) {
    // Recorded before use, so TearDown removes the item even when the test stops at a failed
    // ASSERT.
    used_.push_back(prefix_ + name);
    return used_.back();
  }

  PlatformStore store_;
  base::TestTempDir config_;
  std::string prefix_;
  std::vector<std::string> used_;
};

TEST_F(PlatformStoreTest, PutGetDeleteRoundTrip) {
  const auto ref = Ref("round");
  std::vector<std::uint8_t> big(kMaxSecretSize);
  // 65536 bytes become 21845 full groups of four characters plus two for the last byte: 87382
  // characters of item text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(store_.Put(ref, big));
  auto got = PlatformStore{}.Get(ref);  // any instance reaches the same items
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(store_.Delete(ref));
  EXPECT_TRUE(store_.Get(ref).error().SameAs(ErrSecretNotFound()));
}

TEST_F(PlatformStoreTest, ItemHoldsUnpaddedBase64) {
  const auto ref = Ref("text");
  ASSERT_TRUE(store_.Put(ref, Bytes("ab")));
  auto text = platform::FindSecretItem(kPlatformService, ref);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "YWI");
}

TEST_F(PlatformStoreTest, InvalidSizesStoreNothing) {
  const auto ref = Ref("size");
  for (std::size_t n : {std::size_t{0}, kMaxSecretSize + 1}) {
    std::vector<std::uint8_t> v(n, 1);
    auto st = store_.Put(ref, v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid secret size");
    EXPECT_TRUE(platform::FindSecretItem(kPlatformService, ref).error().SameAs(platform::ErrSecretItemNotFound()));
  }
}

TEST_F(PlatformStoreTest, SecondPutFailsAndKeepsTheFirst) {
  const auto ref = Ref("twice");
  ASSERT_TRUE(store_.Put(ref, Bytes("first")));
  auto st = store_.Put(ref, Bytes("second"));
  ASSERT_FALSE(st);
  // The exact conflict text, which the child writers below also match.
  EXPECT_EQ(st.error().Text(), "secret \"" + ref + "\" already exists");
  EXPECT_EQ(*store_.Get(ref), Bytes("first"));
}

TEST_F(PlatformStoreTest, MissingSecretIsTheSharedSentinel) {
  const auto ref = Ref("never");
  EXPECT_TRUE(store_.Get(ref).error().SameAs(ErrSecretNotFound()));
  EXPECT_TRUE(store_.Delete(ref).error().SameAs(ErrSecretNotFound()));
}

TEST_F(PlatformStoreTest, CorruptItems) {
  for (std::string text : {"YWI=", "Y", "not base64!", "YWJ"}) {  // "YWJ" has non-zero trailing bits
    // used_.size() is read before Ref appends, so the references run corrupt-0, corrupt-1 and so
    // on, one per text.
    const auto ref = Ref("corrupt-" + std::to_string(used_.size()));
    // Written through the platform layer directly, so Put's encoding is bypassed and the raw text
    // reaches Get's decoder.
    ASSERT_TRUE(platform::StoreSecretItem(kPlatformService, ref, "test", text));
    auto got = store_.Get(ref);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "macOS Keychain item is corrupt") << text;
  }
}

TEST_F(PlatformStoreTest, ReferenceCheckedFirst) {
  EXPECT_EQ(store_.Put("a/b", Bytes("v")).error().Text(), "invalid character '/' in secret reference");
  EXPECT_EQ(store_.Get("").error().Text(), "invalid secret reference length");
  EXPECT_EQ(store_.Delete("").error().Text(), "invalid secret reference length");
}

// Several processes race to create one item: exactly one wins, and the item
// holds the winner's value. Each writer is a fresh process running the
// PlatformStoreChild test below (a forked copy of a process that already
// talks to D-Bus cannot use the bus).
TEST_F(PlatformStoreTest, CreateOnlyBetweenProcesses) {
  const auto ref = Ref("race");
  const int kWriters = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child inherits XDG_CONFIG_HOME from SetUp, so every writer takes the same per-user lock
    // file.
    if (pid == 0) {
      ::setenv("BRANTEL_TEST_CHILD_REF", ref.c_str(), 1);
      ::setenv("BRANTEL_TEST_CHILD_VALUE", ("value-" + std::to_string(i)).c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::execl("/proc/self/exe", "keystore_test", "--gtest_filter=PlatformStoreChild.Put", nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<int> winners;
  for (int i = 0; i < kWriters; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 0 marks the winner, 3 a writer that found the item taken; 4 from the child or 127 from
    // a failed exec is flagged.
    if (WEXITSTATUS(status) == 0) winners.push_back(i);
    else EXPECT_EQ(WEXITSTATUS(status), 3) << "writer " << i << " failed for another reason";
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(*store_.Get(ref), Bytes("value-" + std::to_string(winners[0])));
}

// Runs only as a child of CreateOnlyBetweenProcesses: exit 0 when its Put
// won, 3 when the item already existed, 4 for any other failure.
TEST(PlatformStoreChild, Put) {
  const char* ref = std::getenv("BRANTEL_TEST_CHILD_REF");
  const char* value = std::getenv("BRANTEL_TEST_CHILD_VALUE");
  if (!ref || !value) GTEST_SKIP() << "runs only as a writer process of CreateOnlyBetweenProcesses";
  auto st = PlatformStore{}.Put(ref, Bytes(value));
  // _exit ends at once with this code, before gtest writes its report or picks an exit status of
  // its own.
  if (st) ::_exit(0);
  ::_exit(st.error().Text() == "secret \"" + std::string(ref) + "\" already exists" ? 3 : 4);
}

}  // namespace
}  // namespace brantel::keystore
