// The UDP socket as a datagram path: what its Close leaves behind while
// other owners still hold it.
#include "internal/transport/ice/path.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace brantel::transport::icequic {
namespace {

using namespace std::chrono_literals;

// The agent's thread polls the socket and a selected path writes through
// it while the socket set closes it: Close must end the I/O there and then,
// not when the last of them lets go.
TEST(UDPPathTest, CloseEndsIOWhileOthersHoldThePath) {
  auto opened = UDPPath::Listen(AddrPort{*Addr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<UDPPath> path = *opened;
  std::shared_ptr<UDPPath> other = path;
  const int fd = path->Descriptor();
  const AddrPort local = path->Local();

  std::promise<void> polling;
  auto woke = std::async(std::launch::async, [fd, &polling] {
    pollfd p{fd, POLLIN, 0};
    polling.set_value();
    // The bound only keeps a broken Close from hanging the test.
    return ::poll(&p, 1, 10000) == 1;
  });
  polling.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let the poll fall asleep
  path->Close();
  EXPECT_TRUE(woke.get()) << "the poll slept through Close";

  auto again = UDPPath::Listen(local);
  EXPECT_TRUE(again) << "the port is still bound: " << (again ? "" : again.error().Text());
  if (again) (*again)->Close();

  // The number stays this path's, and its I/O reports the close.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  std::vector<uint8_t> buf(64);
  AddrPort from;
  auto read = other->ReadFrom(buf, from);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), base::ErrClosed())) << read.error().Text();
  auto wrote = other->WriteTo(buf, local);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(base::Is(wrote.error(), base::ErrClosed())) << wrote.error().Text();
  EXPECT_TRUE(other->Done().Done());
}

}  // namespace
}  // namespace brantel::transport::icequic
