/*
 * Exercises the terminal wrappers on a pseudo-terminal and a pipe, and the WindowChanges
 * subscriptions through real SIGWINCH signals and direct posts.
 */
#include "internal/platform/terminal.h"

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/signals.h"

namespace brantel::platform {
namespace {

using namespace std::chrono_literals;

// Before main, so that every thread has SIGWINCH blocked.
const bool kSignalsReady = InitSignals().has_value();

// Opens a pseudo-terminal pair for one test and closes both ends when it is destroyed. On failure
// both ends stay -1, which the tests' ASSERT_GE catches.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

TEST(Terminal, RecognisesTerminals) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  EXPECT_TRUE(IsTerminal(pty.slave));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(IsTerminal(-1));
  auto size = GetWindowSize(fds[0]);
  ASSERT_FALSE(size);
  // A pipe is not a terminal, so the ioctl fails and its reason follows the operation's prefix.
  EXPECT_EQ(size.error().Text(), "get terminal size: inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Terminal, WindowSizeRoundTrip) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  // The size is set on the master side and read back on the slave side, since both ends share one
  // terminal.
  ASSERT_TRUE(SetWindowSize(pty.master, {33, 121}));
  auto size = GetWindowSize(pty.slave);
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(size->rows, 33u);
  EXPECT_EQ(size->cols, 121u);
}

termios ModeOf(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

// Compares only the four flag words, not the control characters or the speeds.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

TEST(Terminal, RawModeAndRestore) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const termios before = ModeOf(pty.slave);
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    auto raw = RawMode::Enter(pty.slave);
    ASSERT_TRUE(raw) << raw.error().Text();
    const termios during = ModeOf(pty.slave);
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(during.c_oflag & OPOST);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    RawMode moved = std::move(*raw);  // the moved-from object restores nothing
    // The terminal is still raw after the move: the moved-from object inside raw gave nothing
    // back, and moved restores only when its block ends.
    EXPECT_FALSE(SameMode(ModeOf(pty.slave), before));
  }
  // Leaving the block destroyed moved, which put the saved mode back.
  EXPECT_TRUE(SameMode(ModeOf(pty.slave), before));

  auto raw = RawMode::Enter(pty.slave);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Restore());
  EXPECT_TRUE(SameMode(ModeOf(pty.slave), before));
  EXPECT_TRUE(raw->Restore());  // once only: a second call does nothing

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto bad = RawMode::Enter(fds[0]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "get terminal mode: inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Terminal, DescriptorReaderAndWriter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  ASSERT_TRUE(base::WriteFull(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)));
  ::close(fds[1]);
  FdReader r(fds[0]);
  uint8_t buf[8];
  // All three bytes are already in the pipe, so one read into the 8-byte buffer returns them
  // together.
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto end = r.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF()));
  ::close(fds[0]);
}

TEST(WindowChanges, SignalReachesEverySubscriberOnce) {
  ASSERT_TRUE(kSignalsReady);
  auto a = WindowChanges::Subscribe();
  auto b = WindowChanges::Subscribe();
  // One SIGWINCH sent to the whole process must wake both subscribers.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  EXPECT_TRUE(a->Wait(ctx));
  EXPECT_TRUE(b->Wait(ctx));
  cancel();
  // Nothing pending now: the wait ends with the context.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Background(), 50ms);
  // The first wait used up the single signal, so this 50 ms wait ends false with its context.
  EXPECT_FALSE(a->Wait(short_ctx));
  short_cancel();
}

TEST(WindowChanges, ChangesMergeIntoOnePendingAndCancelEndsWait) {
  auto sub = WindowChanges::Subscribe();
  sub->Post();
  sub->Post();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_TRUE(sub->Wait(ctx));
  // After 20 ms the thread cancels the context, which is the only way the next wait can end.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(sub->Wait(ctx));  // the second Post merged into the first
  t.join();
  // With the last subscriber gone, the test passes only if the process survives a SIGWINCH.
  sub.reset();
  // A signal without subscribers is dropped; the process goes on.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
}

}  // namespace
}  // namespace brantel::platform
