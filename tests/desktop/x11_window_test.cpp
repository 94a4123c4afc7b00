// The window half of the X11 desktop against a real Xvfb and real X application windows (no window
// manager here; the end-to-end suite runs under openbox too).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/window_common.h"
#include "desktop/x11/x11_desktop.h"
#include "desktop/x11/x_connection.h"
#include "support/x_client.h"
#include "support/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tw::desktop {
namespace {

using namespace std::chrono_literals;
using test::XClient;
using test::Xvfb;

// Windows that belong to another process (the desktop skips those of its own).
constexpr uint32_t kOtherPid = 1;

// Describes a window that the desktop should offer: it carries a process id, by default one that
// is not the test's own. It does not take the focus itself, so a focused window later proves that
// the selection did it.
XClient::Spec app(std::string title, int x, int y, int w, int h, uint32_t pid = kOtherPid) {
  XClient::Spec s;
  s.title = std::move(title);
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.setPid = true;
  s.pid = pid;
  s.takeFocus = false;
  s.left = s.right = 0x336699;
  return s;
}

// Each test gets its own server, so listings contain no windows from other tests and the stacking
// order is known.
class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    auto d = X11Desktop::Open({xvfb_->display()});
    ASSERT_TRUE(d.ok()) << d.error().message();
    desk_ = std::move(*d);
  }
  void TearDown() override {
    if (desk_) desk_->Close();
  }

  // Returns null on failure after recording it; callers assert on the pointer.
  std::unique_ptr<XClient> open(const XClient::Spec& s) {
    auto c = XClient::Open(xvfb_->display(), s);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Gives the token of the first window with exactly this title, or an empty string if the listing
  // lacks it.
  std::string tokenOf(const std::vector<WindowInfo>& list, const std::string& title) {
    for (const auto& w : list) {
      if (w.title == title) return w.token;
    }
    return "";
  }

  // Looks for a property on the window whose name begins with the identity prefix. It asks over
  // its own connection, so it still works after the desktop has closed. A failed connection also
  // returns false.
  bool hasIdentity(unsigned long window) {
    auto conn = XConnection::Open(xvfb_->display());
    if (!conn.ok()) return false;
    int n = 0;
    Atom* atoms = XListProperties((*conn)->display(), window, &n);
    bool found = false;
    for (int i = 0; i < n; ++i) {
      char* name = XGetAtomName((*conn)->display(), atoms[i]);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      found = found || std::string_view(name).rfind(kIdentityPrefix, 0) == 0;
      XFree(name);
    }
    if (atoms) XFree(atoms);
    return found;
  }

  // Declared before desk_, so it is destroyed after it and the server outlives the desktop's
  // connection.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<X11Desktop> desk_;
};

// Opens 40 acceptable windows plus one for each reason to be left out: too thin, owned by this
// process, override-redirect, without a process id, minimised and unmapped. The excluded ones are
// created later and so lie in front, where a missing filter would put them into the list.
TEST_F(X11WindowTest, ListingOffersAtMost32ApplicationWindows) {
  std::vector<std::unique_ptr<XClient>> windows;
  for (int i = 0; i < 40; ++i) windows.push_back(open(app("W" + std::to_string(i), 10 + i * 20, 10, 30, 30)));
  windows.push_back(open(app("Thin", 10, 300, 40, 1)));
  windows.push_back(open(app("Mine", 10, 400, 40, 40, static_cast<uint32_t>(getpid()))));
  XClient::Spec menu = app("Menu", 10, 500, 40, 40);
  // Override-redirect marks windows that a window manager leaves alone, such as menus and
  // tooltips.
  menu.overrideRedirect = true;
  windows.push_back(open(menu));
  XClient::Spec noPid = app("No pid", 100, 500, 40, 40);
  noPid.setPid = false;
  windows.push_back(open(noPid));
  for (auto& w : windows) ASSERT_TRUE(w);
  // Minimised (the window manager's hidden state) and unmapped windows are not offered either; they are
  // in front of the 40, so they would be the first listed.
  auto minimised = open(app("Minimised", 10, 600, 40, 40));
  auto unmapped = open(app("Unmapped", 100, 600, 40, 40));
  ASSERT_TRUE(minimised && unmapped);
  {
    auto conn = XConnection::Open(xvfb_->display());
    ASSERT_TRUE(conn.ok());
    Display* dpy = (*conn)->display();
    Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    // For format 32 Xlib expects an array of long, even where that has 64 bits. Atom is an
    // unsigned long, so its address can be passed directly.
    XChangeProperty(dpy, minimised->window(), XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hidden), 1);
    XUnmapWindow(dpy, unmapped->window());
    // Waits until the server has processed both changes; the desktop lists over another connection
    // and could otherwise still see the old state.
    ASSERT_FALSE((*conn)->Sync("hide"));
  }

  auto list = desk_->List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->size(), 32u);
  for (const auto& w : *list) {
    // None of the excluded titles starts with W, so the first letter is enough to spot one.
    EXPECT_EQ(w.title[0], 'W') << w.title << " is no window to offer";
    EXPECT_EQ(w.width, 30);
    EXPECT_EQ(w.height, 30);
  }
  // Front to back: the newest window is on top.
  EXPECT_EQ(list->front().title, "W39");
}

TEST_F(X11WindowTest, SelectionNeedsTheLatestListingAndTheSameWindow) {
  EXPECT_EQ(desk_->SelectWindow("x", 0, 0).message(), "request the authenticated window list first");
  auto a = open(app("A", 100, 100, 200, 100));
  auto b = open(app("B", 400, 100, 200, 100));
  ASSERT_TRUE(a && b);
  auto first = desk_->List();
  ASSERT_TRUE(first.ok());
  const std::string oldToken = tokenOf(*first, "A");
  auto second = desk_->List();
  ASSERT_TRUE(second.ok());
  // The second listing replaced the tokens of the first, although window A itself is unchanged.
  EXPECT_EQ(desk_->SelectWindow(oldToken, 0, 0).message(), "window selection expired");

  b->Destroy();
  // This token is current, so what fails here is the window and not the listing.
  EXPECT_EQ(desk_->SelectWindow(tokenOf(*second, "B"), 0, 0).message(),
            "selected Windows window closed, hidden or minimized");
  EXPECT_EQ(desk_->Pointer(1, 1, 0).message(), "selected Windows window was destroyed")
      << "a listing without a selection takes no input";

  // The failed attempts do not end the desktop; a new listing can be selected from. Passing 0, 0
  // keeps the window's size of 200 x 100.
  auto third = desk_->List();
  ASSERT_TRUE(third.ok());
  ASSERT_FALSE(desk_->SelectWindow(tokenOf(*third, "A"), 0, 0));
  EXPECT_EQ(desk_->Size().width, 200);
  EXPECT_TRUE(hasIdentity(a->window()));
  // The focus change reaches the client asynchronously, so this polls for up to 100 * 20 ms = 2
  // seconds.
  for (int i = 0; i < 100 && !a->Focused(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a->Focused());
  auto frames = desk_->Frames(base::Context::Background(), 31);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().message(), "invalid capture frame source");
  // For a selected window ffmpeg reads raw frames from its standard input instead of grabbing the
  // screen. Raw video has no header, so format and size must be given: at 4 bytes a pixel, one 200
  // x 100 frame is 80000 bytes.
  EXPECT_EQ(desk_->Capture(30), (std::vector<std::string>{"-f", "rawvideo", "-pixel_format", "bgr0", "-video_size",
                                                          "200x100", "-framerate", "30", "-i", "pipe:0"}));
  desk_->Close();
  desk_.reset();
  EXPECT_FALSE(hasIdentity(a->window())) << "the session's identity leaves with it";
}

TEST_F(X11WindowTest, InputChecksFollowTheWindow) {
  auto a = open(app("A", 100, 100, 200, 100));
  ASSERT_TRUE(a);
  auto list = desk_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(desk_->SelectWindow(tokenOf(*list, "A"), 0, 0));
  ASSERT_FALSE(desk_->Pointer(10, 10, 0));
  // 0x61 is the keysym of the letter a.
  ASSERT_FALSE(desk_->Key(0x61, true));
  ASSERT_FALSE(desk_->Key(0x61, false));

  // Resized by hand after the selection: the next input ends the session.
  {
    auto conn = XConnection::Open(xvfb_->display());
    ASSERT_TRUE(conn.ok());
    XResizeWindow((*conn)->display(), a->window(), 220, 100);
    // The resize must have taken effect before the next input, which travels over a different
    // connection.
    ASSERT_FALSE((*conn)->Sync("resize"));
  }
  EXPECT_EQ(desk_->Key(0x61, true).message(), "selected window identity or size changed; reconnect");
  // The second call fails in the same way: a changed window is not accepted again.
  EXPECT_EQ(desk_->Pointer(10, 10, 0).message(), "selected window identity or size changed; reconnect");
}

TEST_F(X11WindowTest, DestroyedWindowIsNoticedByTheWatch) {
  auto a = open(app("A", 100, 100, 200, 100));
  ASSERT_TRUE(a);
  auto list = desk_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(desk_->SelectWindow(tokenOf(*list, "A"), 0, 0));
  a->Destroy();
  // Whatever takes the XID next, the watch has seen the window go.
  std::this_thread::sleep_for(50ms);
  // The error differs from the one for a resized window, so the two causes can be told apart.
  EXPECT_EQ(desk_->Key(0x61, true).message(), "selected Windows window was destroyed");
}

TEST_F(X11WindowTest, ResizeAsksForTheViewerSize) {
  auto a = open(app("A", 100, 100, 200, 100));
  ASSERT_TRUE(a);
  auto list = desk_->List();
  ASSERT_TRUE(list.ok());
  // A size other than 0, 0 asks for the window to be resized as part of the selection.
  ASSERT_FALSE(desk_->SelectWindow(tokenOf(*list, "A"), 640, 360));
  EXPECT_EQ(desk_->Size().width, 640);
  EXPECT_EQ(desk_->Size().height, 360);
  // Read from the client's side, so it shows that the window itself changed and not just the size
  // the desktop reports.
  EXPECT_EQ(*a->Size(), (std::pair<int, int>{640, 360}));
}

}  // namespace
}  // namespace tw::desktop
