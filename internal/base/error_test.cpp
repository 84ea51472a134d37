/*
 * Checks error identity and payload lookup: Wrap must keep its cause visible to Is, Join must let
 * Is search every part, a payload built without a cause must hide its inner error from Is while As
 * still finds it, and an errno must survive wrapping.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace brantel::base {
namespace {

// Stores the wrapped error inside the payload so Is cannot see through to it.
struct Marker {
  Error inner;
};

TEST(Error, WrapKeepsCauseForIs) {
  Error e = Wrap("read frame header", ErrEOF());
  EXPECT_EQ(e.Text(), "read frame header: EOF");
  EXPECT_TRUE(Is(e, ErrEOF()));
  EXPECT_FALSE(Is(e, ErrUnexpectedEOF()));
  // Same text, different value: not the sentinel.
  EXPECT_FALSE(Is(Error("EOF"), ErrEOF()));
}

TEST(Error, JoinSearchesEveryPart) {
  Error a("operation failed");
  Error j = Join({a, Wrap("record audit", ErrShortWrite())});
  EXPECT_EQ(j.Text(), "operation failed\nrecord audit: short write");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, ErrShortWrite()));
  // Joining a single error returns that same node, not a copy with the same text.
  EXPECT_TRUE(Join({a}).SameAs(a));
}

TEST(Error, PayloadWithoutCauseHidesInnerFromIs) {
  Error inner = Wrap("dial", ErrTimeout());
  // No cause argument is passed, so only the text of the inner error is visible from outside.
  Error marker = Error::WithPayload(inner.Text(), Marker{inner});
  EXPECT_EQ(marker.Text(), "dial: i/o timeout");
  EXPECT_FALSE(Is(marker, ErrTimeout()));
  // As follows the cause that Wrap attaches, so the marker payload is found one level down.
  ASSERT_NE(As<Marker>(Wrap("open", marker)), nullptr);
  EXPECT_TRUE(Is(As<Marker>(marker)->inner, ErrTimeout()));
  EXPECT_EQ(As<int>(marker), nullptr);
}

TEST(Error, ErrnoKeepsCode) {
  Error e = Wrap("write", ErrnoError(EPIPE));
  EXPECT_EQ(e.Text(), "write: broken pipe");
  EXPECT_EQ(ErrnoOf(e), EPIPE);
  EXPECT_EQ(ErrnoOf(ErrEOF()), 0);
}

}  // namespace
}  // namespace brantel::base
