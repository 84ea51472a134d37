/*
 * Tests FileLock by opening one path in a temporary directory several times. Separate descriptors
 * of the same file exclude each other as separate processes would, so one test process can check
 * the file mode, mutual exclusion, release on close, context-bounded waits and the error of a
 * failed open.
 */
#include "internal/platform/filelock.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing_tempdir.h"

namespace brantel::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExclusiveBetweenOpenFiles) {
  base::TestTempDir dir;
  const std::string path = dir.Join("audit.jsonl.lock");
  auto a = FileLock::Open(path);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Two descriptors of the same file exclude each other, as two processes do.
  auto b = FileLock::Open(path);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(a->Lock().has_value());
  EXPECT_FALSE(b->TryLock().value());
  ASSERT_TRUE(a->Unlock().has_value());
  EXPECT_TRUE(b->TryLock().value());
  // a released its lock and b now holds it, so a is refused like any other open file.
  EXPECT_FALSE(a->TryLock().value());
}

TEST(FileLock, ReopenResetsMode) {
  base::TestTempDir dir;
  const std::string path = dir.Join("lock");
  { auto l = FileLock::Open(path); ASSERT_TRUE(l.has_value()); }
  // Loosens the mode by hand so the second Open must set 0600 again; its creation mode alone would
  // leave 0644 on the existing file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(FileLock::Open(path).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileLock, ClosingReleases) {
  base::TestTempDir dir;
  const std::string path = dir.Join("lock");
  auto b = FileLock::Open(path);
  {
    auto a = FileLock::Open(path);
    ASSERT_TRUE(a->Lock().has_value());
    EXPECT_FALSE(b->TryLock().value());
  }
  // Leaving the scope destroyed a and closed its descriptor, which freed the lock without any
  // Unlock call.
  EXPECT_TRUE(b->TryLock().value());
}

TEST(FileLock, ContextWaitEndsWithContextError) {
  base::TestTempDir dir;
  const std::string path = dir.Join("lock");
  auto holder = FileLock::Open(path);
  ASSERT_TRUE(holder->Lock().has_value());
  auto waiter = FileLock::Open(path);

  // The holder never releases, so the 50 ms deadline must end the wait, and Lock(ctx) must return
  // the deadline error rather than a lock error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Status st = waiter->Lock(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  cancel();

  // Released while waiting: the waiter gets it.
  auto [live, stop] = base::WithCancel(base::Background());
  std::atomic<bool> got{false};
  // The waiter polls until the holder's Unlock, about 20 ms later, lets its TryLock succeed before
  // anything cancels live.
  std::thread t([&, live = live] { got = waiter->Lock(live).has_value(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(holder->Unlock().has_value());
  t.join();
  EXPECT_TRUE(got);
  stop();
}

TEST(FileLock, OpenFailureKeepsErrno) {
  base::TestTempDir dir;
  auto l = FileLock::Open(dir.Join("missing/lock"));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(base::ErrnoOf(l.error()), ENOENT);
  // The parent directory does not exist and O_CREAT creates only the file, so open fails with
  // ENOENT and the text is the path-prefixed OS message.
  EXPECT_EQ(l.error().Text(), "open " + dir.Join("missing/lock") + ": no such file or directory");
  // Only a failure to set the mode carries the chmod marker.
  EXPECT_EQ(base::As<FileLockChmodError>(l.error()), nullptr);
}

}  // namespace
}  // namespace brantel::platform
