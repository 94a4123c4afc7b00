// The Windows desktop above its Win32 seam: the records it sends and the state it keeps. The same suite
// runs in the Windows build; tests/windows checks what the records do on a real window system.
#include "desktop/windows/windows_desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "desktop/window_common.h"
#include "desktop/windows/errors.h"
#include "desktop/windows/input.h"
#include "desktop/windows/window_mode.h"
#include "support/fake_user32.h"

namespace tw::desktop {
namespace {

using test::FakeUser32;
using win32::InputRecord;

constexpr uint32_t kAbs = win32::kMouseMove | win32::kMouseAbsolute;

InputRecord move(int32_t x, int32_t y) { return InputRecord::Mouse(x, y, 0, kAbs); }
InputRecord button(uint32_t flag) { return InputRecord::Mouse(0, 0, 0, flag); }
InputRecord wheel(int32_t delta) { return InputRecord::Mouse(0, 0, delta, win32::kMouseWheel); }
InputRecord key(uint16_t vk, uint32_t flags) { return InputRecord::Keyboard(vk, 0, flags); }
InputRecord unicode(uint16_t unit, bool up) {
  return InputRecord::Keyboard(0, unit, win32::kKeyUnicode | (up ? win32::kKeyUp : 0));
}

class WindowsDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = WindowsDesktop::Open(user32_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    desk_ = std::move(*d);
  }

  FakeUser32 user32_;
  std::unique_ptr<WindowsDesktop> desk_;
  base::Ctx ctx_ = base::Context::Background();
};

TEST(WindowsDesktopOpen, ChecksStationAndGeometryAfterDpiAwareness) {
  FakeUser32 u;
  u.width = 2560;
  u.height = 1440;
  auto d = WindowsDesktop::Open(u);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(u.dpi_aware);
  EXPECT_EQ((*d)->Size().width, 2560);
  EXPECT_EQ((*d)->Size().height, 1440);

  const struct {
    std::optional<uint32_t> station;
    int w, h;
    const base::Kind* want;
  } cases[] = {
      {std::nullopt, 1920, 1080, &kErrWindowsNotInteractive},  // the query failed
      {0, 1920, 1080, &kErrWindowsNotInteractive},             // a service's invisible station
      {0x0002, 1920, 1080, &kErrWindowsNotInteractive},        // other flags only
      {win32::kWindowStationVisible, 1, 1080, &kErrWindowsGeometry},
      {win32::kWindowStationVisible, 1920, 0, &kErrWindowsGeometry},
  };
  for (const auto& c : cases) {
    FakeUser32 f;
    f.station_flags = c.station;
    f.width = c.w;
    f.height = c.h;
    auto r = WindowsDesktop::Open(f);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.want->text);
  }
}

TEST_F(WindowsDesktopTest, CaptureNamesThePrimaryScreen) {
  EXPECT_EQ(desk_->Capture(30),
            (std::vector<std::string>{"-f", "gdigrab", "-draw_mouse", "0", "-framerate", "30", "-offset_x", "0",
                                      "-offset_y", "0", "-video_size", "1920x1080", "-i", "desktop"}));
  EXPECT_EQ(rawFrameArgs(15, 800, 600),
            (std::vector<std::string>{"-f", "rawvideo", "-pixel_format", "bgr0", "-video_size", "800x600", "-framerate",
                                      "15", "-i", "pipe:0"}));
}

TEST_F(WindowsDesktopTest, ThePrimaryScreenIsTheOneMonitor) {
  auto list = desk_->Monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "screen");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(std::tie(list[0].x, list[0].y, list[0].width, list[0].height), std::make_tuple(0, 0, 1920, 1080));
  EXPECT_EQ(desk_->SelectMonitor("DISPLAY2").message(), "unknown monitor");
  EXPECT_FALSE(desk_->SelectMonitor("screen"));
  EXPECT_EQ(desk_->Capture(30).back(), "desktop") << "still the whole primary screen";
  EXPECT_EQ(desk_->Size().width, 1920);
}

TEST_F(WindowsDesktopTest, PointerMapsCornersOfThePrimaryScreen) {
  ASSERT_FALSE(desk_->Pointer(1919, 1079, 0));
  ASSERT_FALSE(desk_->Pointer(0, 0, 0));
  ASSERT_FALSE(desk_->Pointer(960, 540, 0));
  ASSERT_EQ(user32_.calls.size(), 3u);
  // A move alone is one record.
  EXPECT_EQ(user32_.calls[0], (std::vector<InputRecord>{move(65535, 65535)}));
  EXPECT_EQ(user32_.calls[1], (std::vector<InputRecord>{move(0, 0)}));
  EXPECT_EQ(user32_.calls[2], (std::vector<InputRecord>{move(960 * 65535 / 1919, 540 * 65535 / 1079)}));
}

TEST_F(WindowsDesktopTest, ButtonsAndWheelFollowTheMask) {
  const struct {
    int mask;
    std::vector<InputRecord> want;  // after the move
  } steps[] = {
      {1, {button(win32::kMouseLeftDown)}},
      {5, {button(win32::kMouseRightDown)}},
      {0, {button(win32::kMouseLeftUp), button(win32::kMouseRightUp)}},
      {2, {button(win32::kMouseMiddleDown)}},
      {0, {button(win32::kMouseMiddleUp)}},
      {8, {wheel(120)}},
      {8, {}},  // a held wheel bit scrolls once
      {0, {}},
      {8, {wheel(120)}},
      {0, {}},
      {24, {wheel(120), wheel(-120)}},
      {16, {}},
      {0, {}},
      {16, {wheel(-120)}},
  };
  for (const auto& s : steps) {
    user32_.calls.clear();
    ASSERT_FALSE(desk_->Pointer(0, 0, s.mask));
    std::vector<InputRecord> want{move(0, 0)};
    want.insert(want.end(), s.want.begin(), s.want.end());
    ASSERT_EQ(user32_.calls.size(), 1u) << "mask " << s.mask;  // one SendInput per message
    EXPECT_EQ(user32_.calls[0], want) << "mask " << s.mask;
  }
}

TEST_F(WindowsDesktopTest, BlockedInjectionKeepsTheOldState) {
  user32_.accept = 1;  // the move only
  base::Error err = desk_->Pointer(10, 10, 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrWindowsInputBlocked));
  EXPECT_EQ(err.message(), kErrWindowsInputBlocked.text);
  user32_.accept.reset();
  user32_.calls.clear();
  // The left button was never recorded as down: it goes down again, and Close has nothing to release.
  ASSERT_FALSE(desk_->Pointer(10, 10, 1));
  EXPECT_EQ(user32_.calls.back().back(), button(win32::kMouseLeftDown));

  user32_.accept = 0;
  EXPECT_TRUE(base::Is(desk_->Key(0xFFE1, true), kErrWindowsInputBlocked));
  user32_.accept.reset();
  user32_.calls.clear();
  desk_->Close();
  // Shift failed to go down, so only the left button is released.
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{button(win32::kMouseLeftUp)}}));
}

TEST(WindowsKeyTable, MapsKeysymsToVirtualKeys) {
  const struct {
    uint32_t keysym;
    uint16_t vk;
    bool extended;
  } table[] = {
      {0xFF08, 0x08, false}, {0xFF09, 0x09, false}, {0xFF0D, 0x0D, false}, {0xFF1B, 0x1B, false}, {0xFF50, 0x24, true},
      {0xFF51, 0x25, true},  {0xFF52, 0x26, true},  {0xFF53, 0x27, true},  {0xFF54, 0x28, true},  {0xFF55, 0x21, true},
      {0xFF56, 0x22, true},  {0xFF57, 0x23, true},  {0xFFE1, 0x10, false}, {0xFFE3, 0x11, false}, {0xFFE9, 0x12, false},
      {0x20, 0x20, false},   {0x30, 0x30, false},   {0x39, 0x39, false},   {0x41, 0x41, false},   {0x5A, 0x5A, false},
      {0x61, 0x41, false},   {0x7A, 0x5A, false},
  };
  for (const auto& t : table) {
    auto vk = windowsVK(t.keysym);
    ASSERT_TRUE(vk) << std::hex << t.keysym;
    EXPECT_EQ(*vk, (VirtualKey{t.vk, t.extended})) << std::hex << t.keysym;
  }
  for (uint32_t unsupported :
       {0x2Cu, 0x2Fu, 0x3Au, 0x40u, 0x5Bu, 0x60u, 0x7Bu, 0xE9u, 0xFF58u, 0xFFE2u, 0xFFBEu, 0x1000041u, 0u}) {
    EXPECT_FALSE(windowsVK(unsupported)) << std::hex << unsupported;
  }
}

TEST_F(WindowsDesktopTest, KeysCarryExtendedAndUpFlags) {
  ASSERT_FALSE(desk_->Key(0xFF50, true));  // Home
  ASSERT_FALSE(desk_->Key(0xFF50, false));
  ASSERT_FALSE(desk_->Key(0xFF0D, true));  // Return: not extended
  ASSERT_FALSE(desk_->Key(0x61, true));    // a and A press the same key
  ASSERT_FALSE(desk_->Key(0x41, false));
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{key(0x24, win32::kKeyExtended)},
                                                                  {key(0x24, win32::kKeyExtended | win32::kKeyUp)},
                                                                  {key(0x0D, 0)},
                                                                  {key(0x41, 0)},
                                                                  {key(0x41, win32::kKeyUp)}}));
  user32_.calls.clear();
  base::Error err = desk_->Key(0x2C, true);  // comma
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported Windows special key");
  EXPECT_TRUE(user32_.calls.empty());
}

TEST_F(WindowsDesktopTest, TextSendsUnicodeUnitsOneCallPerCharacter) {
  int progress = 0;
  // é, €, and U+1F600 (a surrogate pair: D83D DE00).
  ASSERT_FALSE(desk_->Text(*ctx_, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", [&] { ++progress; }));
  EXPECT_EQ(progress, 3);
  EXPECT_EQ(user32_.calls,
            (std::vector<std::vector<InputRecord>>{
                {unicode(0x00E9, false), unicode(0x00E9, true)},
                {unicode(0x20AC, false), unicode(0x20AC, true)},
                {unicode(0xD83D, false), unicode(0xD83D, true), unicode(0xDE00, false), unicode(0xDE00, true)},
            }));
}

TEST_F(WindowsDesktopTest, TextTypesNewlinesAndTabsAsKeys) {
  const std::vector<std::vector<InputRecord>> want = {
      {unicode('a', false), unicode('a', true)},
      {key(0x0D, 0)},
      {key(0x0D, win32::kKeyUp)},
      {unicode('b', false), unicode('b', true)},
  };
  for (std::string text : {"a\r\nb", "a\rb", "a\nb"}) {
    user32_.calls.clear();
    ASSERT_FALSE(desk_->Text(*ctx_, text, nullptr));
    EXPECT_EQ(user32_.calls, want) << text;
  }
  user32_.calls.clear();
  ASSERT_FALSE(desk_->Text(*ctx_, "\t", nullptr));
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{key(0x09, 0)}, {key(0x09, win32::kKeyUp)}}));
}

TEST_F(WindowsDesktopTest, TextWithControlHeldTypesShortcuts) {
  ASSERT_FALSE(desk_->Key(0xFFE3, true));
  user32_.calls.clear();
  ASSERT_FALSE(desk_->Text(*ctx_, "c", nullptr));
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{key(0x43, 0)}, {key(0x43, win32::kKeyUp)}}));

  user32_.calls.clear();
  int progress = 0;
  base::Error err = desk_->Text(*ctx_, "v\xC3\xA9z", [&] { ++progress; });  // é has no shortcut key
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported Windows special key");
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{key(0x56, 0)}, {key(0x56, win32::kKeyUp)}}));

  ASSERT_FALSE(desk_->Key(0xFFE3, false));
  user32_.calls.clear();
  ASSERT_FALSE(desk_->Text(*ctx_, "c", nullptr));
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{unicode('c', false), unicode('c', true)}}));
}

TEST_F(WindowsDesktopTest, TextStopsWhenCancelled) {
  auto ctx = base::WithCancel(ctx_);
  int progress = 0;
  base::Error err = desk_->Text(*ctx, "abc", [&] {
    if (++progress == 2) ctx->Cancel();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  // a, then b (its progress came before the cancellation), and c never.
  EXPECT_EQ(user32_.calls.size(), 2u);
}

TEST_F(WindowsDesktopTest, CloseReleasesHeldKeysAndButtons) {
  ASSERT_FALSE(desk_->Key(0xFFE1, true));  // Shift
  ASSERT_FALSE(desk_->Key(0x61, true));
  ASSERT_FALSE(desk_->Key(0x61, false));
  ASSERT_FALSE(desk_->Pointer(5, 5, kButtonLeft | kButtonRight | kWheelAway));
  user32_.calls.clear();
  user32_.accept = 0;  // releases ignore failures and go on
  desk_->Close();
  EXPECT_EQ(user32_.calls,
            (std::vector<std::vector<InputRecord>>{
                {key(0x10, win32::kKeyUp)}, {button(win32::kMouseLeftUp)}, {button(win32::kMouseRightUp)}}));
  user32_.calls.clear();
  desk_->Close();
  EXPECT_TRUE(user32_.calls.empty());
}

TEST(WindowsInput, NormalizesNewlines) {
  EXPECT_EQ(normalizeNewlines("a\r\n\r\nb\r"), "a\n\nb\n");
  EXPECT_EQ(normalizeNewlines("\n\r\r\n"), "\n\n\n");
  EXPECT_EQ(normalizeNewlines(""), "");
}

}  // namespace
}  // namespace tw::desktop

namespace tw::desktop {
namespace {

using test::FakeUser32;
using win32::InputRecord;

// A recording window mode: the calls in order, and the answers the test sets.
struct FakeWindowMode : WindowMode {
  std::vector<std::string>* calls;
  base::Error focus;
  std::optional<base::Error> pointer_err;
  AbsolutePoint at{1000, 2000};
  Desktop::Dimensions selected{640, 480};

  explicit FakeWindowMode(std::vector<std::string>* c) : calls(c) {}
  base::Result<std::vector<WindowInfo>> List() override {
    calls->push_back("list");
    return std::vector<WindowInfo>{{"t1", "Editor", 800, 600}};
  }
  base::Result<Desktop::Dimensions> Select(const std::string& token, int w, int h) override {
    calls->push_back("select " + token + " " + std::to_string(w) + "x" + std::to_string(h));
    if (token != "t1") return base::Error(kErrSelectionExpired);
    return selected;
  }
  base::Error Focus() override {
    calls->push_back("focus");
    return focus;
  }
  base::Result<AbsolutePoint> Pointer(int x, int y) override {
    calls->push_back("pointer " + std::to_string(x) + "," + std::to_string(y));
    if (pointer_err) return *pointer_err;
    return at;
  }
  base::Result<base::UniqueFd> Frames(const base::Ctx&, int fps, int w, int h) override {
    calls->push_back("frames " + std::to_string(fps) + " " + std::to_string(w) + "x" + std::to_string(h));
    return base::Error(kErrFrameSource);
  }
  void Close() override { calls->push_back("close"); }
};

class WindowsWindowModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = WindowsDesktop::Open(user32_, [this] {
      auto m = std::make_unique<FakeWindowMode>(&calls_);
      mode_ = m.get();
      return m;
    });
    ASSERT_TRUE(d.ok());
    desk_ = std::move(*d);
    ASSERT_NE(desk_->Windows(), nullptr);
  }
  void select() {
    ASSERT_TRUE(desk_->List().ok());
    ASSERT_FALSE(desk_->SelectWindow("t1", 640, 480));
    calls_.clear();
  }

  FakeUser32 user32_;
  std::vector<std::string> calls_;
  FakeWindowMode* mode_ = nullptr;
  std::unique_ptr<WindowsDesktop> desk_;
  base::Ctx ctx_ = base::Context::Background();
};

TEST(WindowsDesktopWindows, WithoutAFactoryThereIsNoWindowSharing) {
  FakeUser32 u;
  auto d = WindowsDesktop::Open(u);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Windows(), nullptr);
  auto frames = (*d)->Frames(base::Context::Background(), 30);
  ASSERT_TRUE(frames.ok());
  EXPECT_FALSE(frames->valid());  // the whole screen needs no input stream
}

TEST_F(WindowsWindowModeTest, SelectionSetsTheSizeAndTheRawFrameInput) {
  EXPECT_EQ(desk_->SelectWindow("t1", 0, 0).message(), "request the authenticated window list first");
  auto list = desk_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(base::Is(desk_->SelectWindow("old", 0, 0), kErrSelectionExpired));
  ASSERT_FALSE(desk_->SelectWindow("t1", 800, 600));
  EXPECT_EQ(desk_->Size().width, 640);  // what the application accepted
  EXPECT_EQ(desk_->Size().height, 480);
  EXPECT_EQ(desk_->Capture(15), rawFrameArgs(15, 640, 480));
  EXPECT_TRUE(base::Is(desk_->Frames(ctx_, 15).error(), kErrFrameSource));
  EXPECT_EQ(calls_, (std::vector<std::string>{"list", "select old 0x0", "select t1 800x600", "frames 15 640x480"}));

  // A second listing closes the first window mode.
  calls_.clear();
  ASSERT_TRUE(desk_->List().ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"close", "list"}));
}

TEST_F(WindowsWindowModeTest, PointerGoesWhereTheWindowSaysOrNowhere) {
  select();
  ASSERT_FALSE(desk_->Pointer(10, 20, kButtonLeft));
  const uint32_t flags = win32::kMouseMove | win32::kMouseAbsolute | win32::kMouseVirtualDesk;
  static_assert((win32::kMouseMove | win32::kMouseAbsolute | win32::kMouseVirtualDesk) == 0xC001);
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{
                               {InputRecord::Mouse(1000, 2000, 0, flags), InputRecord::Mouse(0, 0, 0, 0x0002)}}));
  user32_.calls.clear();
  mode_->pointer_err = base::Error(kErrCovered);
  base::Error err = desk_->Pointer(10, 20, 0);
  EXPECT_EQ(err.message(), "selected window is covered; input stopped to protect other windows");
  EXPECT_TRUE(user32_.calls.empty());
  mode_->pointer_err.reset();
  // The left button is still down: the refused release did not count.
  ASSERT_FALSE(desk_->Pointer(10, 20, 0));
  EXPECT_EQ(user32_.calls.back().back(), InputRecord::Mouse(0, 0, 0, 0x0004));
}

TEST_F(WindowsWindowModeTest, KeysAndTextNeedTheWindowInFront) {
  select();
  ASSERT_FALSE(desk_->Key(0x61, true));
  ASSERT_FALSE(desk_->Key(0x61, false));
  ASSERT_FALSE(desk_->Text(*ctx_, "x", nullptr));
  EXPECT_EQ(calls_, (std::vector<std::string>{"focus", "focus", "focus"}));
  EXPECT_EQ(user32_.calls.size(), 3u);
  user32_.calls.clear();
  mode_->focus = base::Error(kErrFocus);
  EXPECT_TRUE(base::Is(desk_->Key(0x61, true), kErrFocus));
  int progress = 0;
  EXPECT_TRUE(base::Is(desk_->Text(*ctx_, "abc", [&] { ++progress; }), kErrFocus));
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(user32_.calls.empty());
}

TEST_F(WindowsWindowModeTest, CloseReleasesWithoutCheckingThenClosesTheWindow) {
  select();
  ASSERT_FALSE(desk_->Key(0xFFE1, true));
  ASSERT_FALSE(desk_->Pointer(1, 1, kButtonRight));
  calls_.clear();
  user32_.calls.clear();
  mode_->focus = base::Error(kErrDestroyed);  // the window is gone: releases still go out
  mode_->pointer_err = base::Error(kErrDestroyed);
  desk_->Close();
  EXPECT_EQ(user32_.calls, (std::vector<std::vector<InputRecord>>{{InputRecord::Keyboard(0x10, 0, win32::kKeyUp)},
                                                                  {InputRecord::Mouse(0, 0, 0, 0x0010)}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"close"}));
}

}  // namespace
}  // namespace tw::desktop
