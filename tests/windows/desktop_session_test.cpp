// Window sharing through the Windows desktop as a session uses it: list, select with a resize, raw frames
// from the real capture worker, input into the selected window, and the clean-up at Close. The window
// belongs to another process (window_helper.exe), as an application's does.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/window_common.h"
#include "desktop/windows/input.h"
#include "desktop/windows/win32.h"
#include "desktop/windows/win32/win32_window_mode.h"
#include "desktop/windows/windows_desktop.h"

namespace tw::desktop {
namespace {

// Takes a WindowsDesktop through a whole window-sharing session against a window that a separate
// helper process owns. The fixture starts the helper, finds its window by class and title, and
// opens a desktop whose window mode is given the capture worker program beside the test. select()
// picks that window by token, and input and frames depend on it having run. The tests judge the
// result from outside, through window properties, the cursor position and the bytes read from the
// frame descriptor, and one reads the selection trace from standard error.
std::filesystem::path testDir() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

// In C++20 u8string() yields char8_t, so the bytes are copied into the plain std::string that
// titles and worker paths use here.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class WindowsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t display[256];
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") &&
        ::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
      GTEST_SKIP() << "Wine without an X display has no window system";
    }
    // The process id keeps this run's helper apart from one of another run, since both FindWindowW
    // and select() match the whole title.
    title_ = L"Tidewell helper " + std::to_wstring(::GetCurrentProcessId());
    // The path and the title are each quoted, as the title holds spaces. CreateProcessW may write
    // into its command line, so it gets a mutable local string.
    std::wstring cmd = L"\"" + (testDir() / L"window_helper.exe").wstring() + L"\" \"" + title_ + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &helper_));
    // Waits up to 200 * 25 ms = 5 s and keeps the handle found in hwnd_.
    for (int i = 0; i < 200 && !(hwnd_ = ::FindWindowW(L"TidewellWindowHelper", title_.c_str())); ++i) ::Sleep(25);
    ASSERT_NE(hwnd_, nullptr) << "the helper's window did not appear";
    auto d = WindowsDesktop::Open(win32::SystemUser32(), [] {
      return std::make_unique<Win32WindowMode>(utf8(testDir() / L"capture_worker_helper.exe"));
    });
    ASSERT_TRUE(d.ok()) << d.error().message();
    desk_ = std::move(*d);
  }
  void TearDown() override {
    // Closed while the helper's window still exists, so the clean-up has a window to act on. After
    // a skip or an early failure both desk_ and hProcess are null.
    if (desk_) desk_->Close();
    if (helper_.hProcess) {
      ::TerminateProcess(helper_.hProcess, 0);
      ::WaitForSingleObject(helper_.hProcess, 5000);
      ::CloseHandle(helper_.hProcess);
      ::CloseHandle(helper_.hThread);
    }
  }

  std::string select(int w, int h) {
    auto list = desk_->Windows()->List();
    EXPECT_TRUE(list.ok());
    std::string token;
    for (const WindowInfo& i : *list) {
      // The wide title goes through a path only to become UTF-8, the form WindowInfo carries.
      if (i.title == utf8(std::filesystem::path(title_))) token = i.token;
    }
    EXPECT_FALSE(token.empty()) << "the helper's window is not listed";
    EXPECT_FALSE(desk_->Windows()->SelectWindow(token, w, h));
    return token;
  }

  std::wstring title_;
  PROCESS_INFORMATION helper_{};
  HWND hwnd_ = nullptr;
  std::unique_ptr<WindowsDesktop> desk_;
  base::Ctx ctx_ = base::Context::Background();
};

TEST_F(WindowsSessionTest, SelectedWindowIsResizedCapturedAndReleased) {
  ASSERT_NE(desk_->Windows(), nullptr);
  // Input before a selection goes nowhere.
  ASSERT_TRUE(desk_->Windows()->List().ok());
  // An Error reads as true when set, so these expect a refusal: listing alone selects nothing.
  EXPECT_TRUE(desk_->Key(0x61, true));
  EXPECT_TRUE(desk_->Pointer(1, 1, 0));

  const std::string token = select(256, 144);
  EXPECT_EQ(desk_->Size().width, 256);
  EXPECT_EQ(desk_->Size().height, 144);
  RECT rc;
  ::GetClientRect(hwnd_, &rc);
  EXPECT_EQ(rc.right, 256);
  EXPECT_EQ(rc.bottom, 144);
  const std::wstring prop = L"Tidewell.Window." + std::wstring(token.begin(), token.end());
  EXPECT_NE(::GetPropW(hwnd_, prop.c_str()), nullptr) << "no identity on the window";
  EXPECT_EQ(::GetForegroundWindow(), hwnd_);
  EXPECT_EQ(desk_->Capture(10), rawFrameArgs(10, 256, 144));

  // Input lands in the selected window.
  ASSERT_FALSE(desk_->Pointer(20, 30, 0));
  // Pointer takes client coordinates of the selected window, so the expected cursor position is
  // found by converting them to screen coordinates.
  POINT want{20, 30}, at{};
  ::ClientToScreen(hwnd_, &want);
  for (int i = 0; i < 100; ++i) {
    ::GetCursorPos(&at);
    if (at.x == want.x && at.y == want.y) break;
    ::Sleep(10);
  }
  EXPECT_NEAR(at.x, want.x, 1);
  EXPECT_NEAR(at.y, want.y, 1);
  EXPECT_FALSE(desk_->Key(0xFFE1, true));

  // Frames of the selected size from the worker.
  auto frames = desk_->Windows()->Frames(ctx_, 10);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_TRUE(frames->valid());
  EXPECT_TRUE(base::Is(desk_->Windows()->Frames(ctx_, 10).error(), kErrFrameSource));  // once per selection
  // 256 * 144 * 4 = 147456 bytes. The 65536-byte buffer holds less than that, so a frame takes at
  // least three reads.
  const size_t frame = size_t{256} * 144 * 4;
  std::string got;
  std::string buf(1 << 16, '\0');
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < 2 * frame && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    int n = ::_read(frames->get(), buf.data(), static_cast<unsigned>(buf.size()));
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_GE(got.size(), 2 * frame);

  // Close: the worker stops (its stream ends), the identity leaves the window.
  desk_->Close();
  int n = 0;
  // Frames still in the pipe come out before the end of the stream does. A result of 0 is that
  // end, while -1 would be a read error.
  while ((n = ::_read(frames->get(), buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(::GetPropW(hwnd_, prop.c_str()), nullptr) << "the identity stayed on the window";
  EXPECT_FALSE(::GetKeyState(VK_LBUTTON) & 0x8000);
}

TEST_F(WindowsSessionTest, ClosedApplicationEndsInput) {
  select(0, 0);
  ASSERT_FALSE(desk_->Key(0x61, true));
  ASSERT_FALSE(desk_->Key(0x61, false));
  ::TerminateProcess(helper_.hProcess, 0);
  ::WaitForSingleObject(helper_.hProcess, 5000);
  base::Error err;
  // Input may still be accepted just after the process dies, so Key is repeated for up to a second
  // until the first error.
  for (int i = 0; i < 100 && !(err = desk_->Key(0x61, true)); ++i) ::Sleep(10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrDestroyed) || base::Is(err, kErrWindowGone)) << err.message();
  EXPECT_TRUE(desk_->Pointer(5, 5, 0));
}

// Reads what the code under test writes on standard error (fd 2) while fn runs.
std::string captureStderr(const std::function<void()>& fn) {
  int fds[2];
  // The pipe is read only after fn returns, so whatever fn writes has to fit into these 65536
  // bytes.
  if (::_pipe(fds, 1 << 16, _O_BINARY) != 0) return "<no pipe>";
  const int saved = ::_dup(2);
  ::_dup2(fds[1], 2);
  fn();
  ::_dup2(saved, 2);
  ::_close(saved);
  ::_close(fds[1]);
  // Both write ends are closed by now, fd 2 having been pointed back at the saved descriptor.
  // Otherwise the loop below would wait for more data.
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::_read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::_close(fds[0]);
  return out;
}

TEST_F(WindowsSessionTest, TraceShowsTheSelectionStages) {
  ::_putenv_s("TIDEWELL_WINDOW_TRACE", "1");
  std::string trace = captureStderr([&] { select(300, 200); });
  const char* stages[] = {"select-start", "identity-start",  "watch-ready",   "window-style=",
                          "resize-start", "resize-finished", "focus-finished"};
  size_t at = 0;
  for (const char* stage : stages) {
    size_t found = trace.find(std::string("Tidewell window stage: ") + stage, at);
    ASSERT_NE(found, std::string::npos) << stage << " missing or out of order in:\n" << trace;
    // The next search starts behind this match, which makes the loop check the order as well as
    // the presence.
    at = found + 1;
  }
  EXPECT_NE(trace.find("window-style=" /* lower-case hexadecimal */), std::string::npos);
  desk_->Close();
  desk_.reset();

  // Only exactly "1" turns it on.
  ::_putenv_s("TIDEWELL_WINDOW_TRACE", "true");
  // A new desktop and window mode are made after the variable changes, so no earlier reading of it
  // can linger. No frames are asked for, so no worker path is given.
  auto d = WindowsDesktop::Open(win32::SystemUser32(), [] { return std::make_unique<Win32WindowMode>(); });
  ASSERT_TRUE(d.ok());
  desk_ = std::move(*d);
  trace = captureStderr([&] { select(0, 0); });
  EXPECT_EQ(trace.find("Tidewell window stage"), std::string::npos) << trace;
  ::_putenv_s("TIDEWELL_WINDOW_TRACE", "");
}

}  // namespace
}  // namespace tw::desktop
