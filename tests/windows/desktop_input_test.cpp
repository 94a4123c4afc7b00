// The Windows desktop injecting for real: pointer, buttons, wheel, keys and text arrive at a window this
// test creates, as the messages an application sees. Runs under Wine on a private X server in CI; where
// Wine differs from Windows the test says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "desktop/windows/input.h"
#include "desktop/windows/win32.h"
#include "desktop/windows/windows_desktop.h"

namespace tw::desktop {
namespace {

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

struct Msg {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

std::vector<Msg>* g_messages = nullptr;

LRESULT CALLBACK recordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
      if (g_messages) g_messages->push_back({message, wparam, lparam});
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

class WindowsInputTest : public ::testing::Test {
 protected:
  static constexpr int kLeft = 100, kTop = 80, kWidth = 400, kHeight = 300;

  void SetUp() override {
    wchar_t display[256];
    if (underWine() && ::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
      GTEST_SKIP() << "Wine without an X display has no window system";
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordingProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TidewellInputTest";
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    ::RegisterClassW(&wc);  // fails harmlessly when an earlier test registered it
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST, L"TidewellInputTest", L"Tidewell input test", WS_POPUP | WS_VISIBLE, kLeft,
                              kTop, kWidth, kHeight, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    // The X server hands the focus over asynchronously (and the previous test's window may still be
    // giving it up): ask until it has arrived.
    ASSERT_TRUE(pumpUntil([&] {
      if (::GetForegroundWindow() != hwnd_) ::SetForegroundWindow(hwnd_);
      return ::GetForegroundWindow() == hwnd_ && ::GetFocus() == hwnd_;
    })) << "the test window did not get the focus";
    pumpFor(std::chrono::milliseconds(50));

    auto d = WindowsDesktop::Open(win32::SystemUser32());
    ASSERT_TRUE(d.ok()) << d.error().message();
    desk_ = std::move(*d);
    messages_.clear();
    g_messages = &messages_;
  }

  void TearDown() override {
    if (desk_) desk_->Close();
    desk_.reset();
    g_messages = nullptr;
    if (hwnd_) ::DestroyWindow(hwnd_);
    pumpFor(std::chrono::milliseconds(20));
  }

  void pumpOnce() {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }
  void pumpFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      pumpOnce();
      ::Sleep(5);
    }
  }
  // Pumps until done() holds or two seconds pass.
  bool pumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      pumpOnce();
      if (done()) return true;
      ::Sleep(5);
    }
    return false;
  }

  std::vector<Msg> only(std::initializer_list<UINT> kinds) const {
    std::vector<Msg> out;
    for (const Msg& m : messages_) {
      for (UINT k : kinds) {
        if (m.message == k) out.push_back(m);
      }
    }
    return out;
  }
  std::u16string chars() const {
    std::u16string out;
    for (const Msg& m : only({WM_CHAR})) out.push_back(static_cast<char16_t>(m.wparam));
    return out;
  }
  // Pumps until n WM_CHAR have arrived.
  std::u16string waitChars(size_t n) {
    pumpUntil([&] { return only({WM_CHAR}).size() >= n; });
    pumpFor(std::chrono::milliseconds(50));  // nothing more may follow
    return chars();
  }

  HWND hwnd_ = nullptr;
  std::unique_ptr<WindowsDesktop> desk_;
  std::vector<Msg> messages_;
  base::Ctx ctx_ = base::Context::Background();
};

TEST_F(WindowsInputTest, OpenReadsThePrimaryScreen) {
  EXPECT_EQ(desk_->Size().width, ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(desk_->Size().height, ::GetSystemMetrics(SM_CYSCREEN));
  EXPECT_GT(desk_->Size().width, 1);
  auto args = desk_->Capture(25);
  EXPECT_EQ(args[11], std::to_string(desk_->Size().width) + "x" + std::to_string(desk_->Size().height));
}

TEST_F(WindowsInputTest, PointerMovesLand) {
  const int w = desk_->Size().width, h = desk_->Size().height;
  const POINT points[] = {{0, 0}, {w - 1, h - 1}, {kLeft + 10, kTop + 20}, {w / 2, h / 2}, {w - 1, 0}, {37, h - 2}};
  for (const POINT& p : points) {
    ASSERT_FALSE(desk_->Pointer(p.x, p.y, 0));
    POINT at{};
    ASSERT_TRUE(pumpUntil([&] {
      ::GetCursorPos(&at);
      return at.x != -1;
    }));
    // Windows and Wine take the normalised position back as abs * size / 65536, rounded down; the corners
    // land exactly, a point in between may land one pixel before the one asked for.
    AbsolutePoint abs = screenAbsolute(p.x, p.y, w, h);
    const LONG want_x = static_cast<LONG>(int64_t{abs.x} * w / 65536);
    const LONG want_y = static_cast<LONG>(int64_t{abs.y} * h / 65536);
    pumpUntil([&] {
      ::GetCursorPos(&at);
      return at.x == want_x && at.y == want_y;
    });
    EXPECT_EQ(at.x, want_x) << p.x << "," << p.y;
    EXPECT_EQ(at.y, want_y) << p.x << "," << p.y;
    EXPECT_LE(p.x - at.x, 1);
    EXPECT_LE(p.y - at.y, 1);
  }
}

TEST_F(WindowsInputTest, ButtonsAndWheelArrive) {
  const int x = kLeft + 50, y = kTop + 60;
  const struct {
    int mask;
    UINT want;
    int wheel;
  } steps[] = {
      {kButtonLeft, WM_LBUTTONDOWN, 0},    {0, WM_LBUTTONUP, 0},
      {kButtonRight, WM_RBUTTONDOWN, 0},   {0, WM_RBUTTONUP, 0},
      {kButtonMiddle, WM_MBUTTONDOWN, 0},  {0, WM_MBUTTONUP, 0},
      {kWheelAway, WM_MOUSEWHEEL, 120},    {0, 0, 0},
      {kWheelToward, WM_MOUSEWHEEL, -120}, {0, 0, 0},
  };
  for (const auto& s : steps) {
    messages_.clear();
    ASSERT_FALSE(desk_->Pointer(x, y, s.mask));
    const auto kinds = {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(WM_RBUTTONDOWN), UINT(WM_RBUTTONUP),
                        UINT(WM_MBUTTONDOWN), UINT(WM_MBUTTONUP), UINT(WM_MOUSEWHEEL)};
    if (s.want == 0) {
      pumpFor(std::chrono::milliseconds(100));
      EXPECT_TRUE(only(kinds).empty()) << "mask " << s.mask;
      continue;
    }
    ASSERT_TRUE(pumpUntil([&] { return !only(kinds).empty(); })) << "mask " << s.mask;
    pumpFor(std::chrono::milliseconds(30));
    auto got = only(kinds);
    ASSERT_EQ(got.size(), 1u) << "mask " << s.mask;
    EXPECT_EQ(got[0].message, s.want) << "mask " << s.mask;
    if (s.want == WM_MOUSEWHEEL) {
      EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(got[0].wparam), s.wheel);
    } else {
      // Client coordinates of the point asked for.
      POINT at{};
      ::GetCursorPos(&at);
      ::ScreenToClient(hwnd_, &at);
      EXPECT_EQ(static_cast<short>(LOWORD(got[0].lparam)), at.x);
      EXPECT_NEAR(static_cast<short>(LOWORD(got[0].lparam)), x - kLeft, 1);
    }
  }
}

TEST_F(WindowsInputTest, KeysArriveWithTheirVirtualKeys) {
  ASSERT_FALSE(desk_->Key(0x61, true));  // a
  ASSERT_FALSE(desk_->Key(0x61, false));
  ASSERT_FALSE(desk_->Key(0xFF50, true));  // Home, an extended key
  ASSERT_FALSE(desk_->Key(0xFF50, false));
  ASSERT_TRUE(pumpUntil([&] { return only({WM_KEYUP}).size() >= 2; }));
  auto downs = only({WM_KEYDOWN});
  auto ups = only({WM_KEYUP});
  ASSERT_EQ(downs.size(), 2u);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(downs[0].wparam, WPARAM{'A'});
  EXPECT_EQ(downs[1].wparam, WPARAM{VK_HOME});
  EXPECT_EQ(ups[1].wparam, WPARAM{VK_HOME});
  EXPECT_TRUE(downs[1].lparam & (1 << 24)) << "Home arrives without the extended-key bit";
  EXPECT_FALSE(downs[0].lparam & (1 << 24));
  EXPECT_EQ(chars(), u"a");
}

TEST_F(WindowsInputTest, TextArrivesAsCharacters) {
  int progress = 0;
  // é, ü, 中, 文 and U+1F600 (arrives as a surrogate pair, as on Windows).
  ASSERT_FALSE(desk_->Text(*ctx_, "\xC3\xA9\xC3\xBC\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80", [&] { ++progress; }));
  EXPECT_EQ(progress, 5);
  EXPECT_EQ(waitChars(6),
            (std::u16string{u'\u00E9', u'\u00FC', u'\u4E2D', u'\u6587', char16_t(0xD83D), char16_t(0xDE00)}));
  // Unicode input arrives as VK_PACKET key events before its characters.
  for (const Msg& m : only({WM_KEYDOWN})) EXPECT_EQ(m.wparam, WPARAM{VK_PACKET});

  messages_.clear();
  ASSERT_FALSE(desk_->Text(*ctx_, "a\r\nb\tc", nullptr));
  EXPECT_EQ(waitChars(5), u"a\rb\tc");  // Return types CR, as the key does
  auto downs = only({WM_KEYDOWN});
  ASSERT_EQ(downs.size(), 5u);
  EXPECT_EQ(downs[1].wparam, WPARAM{VK_RETURN});
  EXPECT_EQ(downs[3].wparam, WPARAM{VK_TAB});
}

TEST_F(WindowsInputTest, ControlHeldTurnsLettersIntoShortcuts) {
  ASSERT_FALSE(desk_->Key(0xFFE3, true));
  ASSERT_FALSE(desk_->Text(*ctx_, "c", nullptr));
  ASSERT_FALSE(desk_->Key(0xFFE3, false));
  EXPECT_EQ(waitChars(1), u"\x03");  // Control-C, not the letter
  auto downs = only({WM_KEYDOWN});
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].wparam, WPARAM{VK_CONTROL});
  EXPECT_EQ(downs[1].wparam, WPARAM{'C'});
}

TEST_F(WindowsInputTest, CloseReleasesHeldKeysAndButtons) {
  ASSERT_FALSE(desk_->Pointer(kLeft + 30, kTop + 30, 0));
  ASSERT_FALSE(desk_->Key(0xFFE1, true));  // Shift
  ASSERT_FALSE(desk_->Pointer(kLeft + 30, kTop + 30, kButtonLeft));
  ASSERT_TRUE(pumpUntil([&] { return !only({WM_LBUTTONDOWN}).empty(); }));
  ASSERT_FALSE(only({WM_KEYDOWN}).empty());
  EXPECT_EQ(only({WM_KEYDOWN})[0].wparam, WPARAM{VK_SHIFT});
  // The button state as this thread's messages left it. (Wine keeps no key state for a Shift injected as
  // the generic VK_SHIFT, so the key is checked by its messages only.)
  EXPECT_TRUE(::GetKeyState(VK_LBUTTON) & 0x8000);
  messages_.clear();
  desk_->Close();
  ASSERT_TRUE(pumpUntil([&] { return !only({WM_KEYUP}).empty() && !only({WM_LBUTTONUP}).empty(); }));
  EXPECT_EQ(only({WM_KEYUP})[0].wparam, WPARAM{VK_SHIFT});
  EXPECT_FALSE(::GetKeyState(VK_LBUTTON) & 0x8000);
}

}  // namespace
}  // namespace tw::desktop
