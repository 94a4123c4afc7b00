// A connection whose X server dies: calls report the loss, and Xlib's display lock is left as the calls
// expect it, free between calls and never unlocked twice (the ThreadSanitizer stage sees a double unlock),
// so closing the display does not hang.
#include "desktop/x11/x_connection.h"
#include <gtest/gtest.h>

#include "desktop/x11/xlib_lock.h"
#include "support/xvfb.h"

namespace tw::desktop {
namespace {

TEST(XConnectionServerLoss, LockStaysBalancedAcrossTheLoss) {
  auto xvfb = test::Xvfb::Start(320, 240);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  auto conn = XConnection::Open((*xvfb)->display());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Display* dpy = (*conn)->display();
  EXPECT_FALSE((*conn)->Sync("first"));
  EXPECT_TRUE(DisplayLockFree(dpy));

  (*xvfb)->Stop();
  EXPECT_TRUE(base::Is((*conn)->Sync("after"), kErrXConnectionLost));
  EXPECT_TRUE((*conn)->Lost());
  EXPECT_TRUE(DisplayLockFree(dpy));
  EXPECT_TRUE(base::Is((*conn)->Sync("again"), kErrXConnectionLost));
  EXPECT_TRUE(DisplayLockFree(dpy));
  conn->reset();  // XCloseDisplay takes the lock: it must not hang
}

}  // namespace
}  // namespace tw::desktop
