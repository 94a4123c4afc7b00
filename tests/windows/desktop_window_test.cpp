// One window of the Windows desktop for real: its facts, the identity property, the lifetime watch, the
// validity checks, PrintWindow frames, the capture worker's loop, and the job object that kills a worker.
// Runs under Wine on a private X server in CI; where Wine differs from Windows the test says so.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "desktop/window_common.h"
#include "desktop/windows/win32/capture_job.h"
#include "desktop/windows/win32/capture_run.h"
#include "desktop/windows/win32/win32_window.h"
#include "desktop/windows/win32/window_capture.h"

namespace tw::desktop {
namespace {

// Tests the handling of a single window against one that the test creates and paints itself, with
// a known size, title and two-colour pattern to compare with. The window belongs to the test's
// thread, so that thread has to keep pumping messages while a worker captures it, and other
// threads read the frame pipe meanwhile. The tests go from metadata, identity and validity to
// rendered pixels, then to the worker's loop on a thread, and at last to the real worker process
// with its watchdog and the job object. An identity has to be attached to the window before a
// worker can be started on it.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The three channels differ from each other, so a mix-up of red and blue would show in the pixel
// checks.
constexpr COLORREF kFill = RGB(0x20, 0x80, 0xE0);
constexpr COLORREF kBand = RGB(0xF0, 0x10, 0x30);  // the top 10 rows

void paint(HWND hwnd, HDC dc) {
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  HBRUSH fill = ::CreateSolidBrush(kFill);
  ::FillRect(dc, &rc, fill);
  ::DeleteObject(fill);
  RECT band = rc;
  // The bottom edge of a RECT is exclusive: rows 0 to 9 get the band, painted over the fill, and
  // row 10 is the first in kFill.
  band.bottom = 10;
  HBRUSH b = ::CreateSolidBrush(kBand);
  ::FillRect(dc, &band, b);
  ::DeleteObject(b);
}

// Paints on WM_PAINT and on WM_PRINTCLIENT (Wine's PrintWindow only sends WM_PRINT).
LRESULT CALLBACK paintingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint also validates the update region; without it WM_PAINT would keep coming.
      HDC dc = ::BeginPaint(hwnd, &ps);
      paint(hwnd, dc);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    // DefWindowProcW answers WM_PRINT by sending this message, with the target device context in
    // wparam.
    case WM_PRINTCLIENT:
      paint(hwnd, reinterpret_cast<HDC>(wparam));
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

class WindowsWindowTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 200;

  void SetUp() override {
    wchar_t display[256];
    if (underWine() && ::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) {
      GTEST_SKIP() << "Wine without an X display has no window system";
    }
    // Registration fails from the second test on, and the result is ignored because the class from
    // the first one stays in place for the process.
    WNDCLASSW wc{};
    wc.lpfnWndProc = paintingProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TidewellWindowTest";
    ::RegisterClassW(&wc);
    // Grows the wanted client area to the outer size that CreateWindowExW takes. The left and top
    // edges become negative, hence the differences below.
    RECT r{0, 0, kWidth, kHeight};
    ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    hwnd_ = ::CreateWindowExW(0, L"TidewellWindowTest", L"Caf\u00e9 \u4e2d", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60,
                              r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    pumpFor(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    // A test that destroys the window itself sets hwnd_ to null, so it is not destroyed twice.
    if (hwnd_) ::DestroyWindow(hwnd_);
    pumpFor(std::chrono::milliseconds(20));
  }

  uint64_t handle() const { return reinterpret_cast<uint64_t>(hwnd_); }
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
  // Runs done() on the test's thread after each round of messages, so the window keeps answering
  // while another thread or process works. False means the limit passed.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pumpOnce();
      if (done()) return true;
      ::Sleep(5);
    }
    return false;
  }

  HWND hwnd_ = nullptr;
};

TEST_F(WindowsWindowTest, MetaDescribesTheClientArea) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->pid, ::GetCurrentProcessId());
  EXPECT_EQ(m->thread, ::GetCurrentThreadId());
  EXPECT_EQ(m->width, kWidth);
  EXPECT_EQ(m->height, kHeight);
  EXPECT_EQ(m->title, "Caf\xC3\xA9 \xE4\xB8\xAD");

  ::ShowWindow(hwnd_, SW_MINIMIZE);
  pumpFor(std::chrono::milliseconds(50));
  // A minimised window still exists but counts as gone, and so does a hidden one below.
  EXPECT_TRUE(base::Is(windowMeta(handle()).error(), kErrWindowGone));
  ::ShowWindow(hwnd_, SW_HIDE);
  EXPECT_TRUE(base::Is(windowMeta(handle()).error(), kErrWindowGone));
  ::ShowWindow(hwnd_, SW_RESTORE);
  pumpFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(windowMeta(handle()).ok());
  // One pixel high.
  ::SetWindowPos(hwnd_, nullptr, 0, 0, kWidth, 1, SWP_NOMOVE | SWP_NOZORDER);
  RECT rc;
  ::GetClientRect(hwnd_, &rc);
  // The height set above is the outer one, and the system may enforce a larger minimum, so the
  // error is expected only if the client area really shrank below two pixels.
  if (rc.bottom < 2) {
    EXPECT_TRUE(base::Is(windowMeta(handle()).error(), kErrWindowPixels));
  }
  EXPECT_TRUE(base::Is(windowMeta(0).error(), kErrWindowGone));
}

TEST_F(WindowsWindowTest, IdentityIsWrittenCheckedAndRemoved) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  std::string name;
  {
    // The block ends the life of w, whose destruction has to take the property off the window;
    // this is checked right after it.
    Win32Window w(*m);
    EXPECT_FALSE(w.identityMatches());  // nothing attached yet
    // An Error reads as true when set, so ASSERT_FALSE demands success here and in the other
    // tests.
    ASSERT_FALSE(w.attachIdentity("0123456789abcdef0123456789abcdef"));
    name = w.identityName();
    EXPECT_EQ(name, "Tidewell.Window.0123456789abcdef0123456789abcdef");
    EXPECT_NE(w.identityValue(), 0u);
    EXPECT_TRUE(w.identityMatches());
    // Reads the property straight from the window, so the check does not rest on Win32Window's own
    // view.
    EXPECT_EQ(reinterpret_cast<uint64_t>(::GetPropW(hwnd_, L"Tidewell.Window.0123456789abcdef0123456789abcdef")),
              w.identityValue());
    ASSERT_TRUE(w.valid().ok()) << w.valid().error().message();

    // The capture worker's view: adopted, not owned; a different value does not match.
    Win32Window adopted(*m);
    // Adopting takes a name and value that w has already put on the window. It therefore matches
    // at once, and closing it must leave the property to w.
    adopted.adoptIdentity(name, w.identityValue());
    EXPECT_TRUE(adopted.identityMatches());
    adopted.close();
    EXPECT_TRUE(w.identityMatches()) << "an adopted identity was removed";
    Win32Window other(*m);
    // Flipping one bit gives a value that surely differs under the right name. valid() reports
    // that as a destroyed window, since the identity no longer vouches for it.
    other.adoptIdentity(name, w.identityValue() ^ 2);
    EXPECT_FALSE(other.identityMatches());
    EXPECT_TRUE(base::Is(other.valid().error(), kErrDestroyed));
  }
  EXPECT_EQ(::GetPropW(hwnd_, L"Tidewell.Window.0123456789abcdef0123456789abcdef"), nullptr)
      << "the identity stayed on the window after close";
}

TEST_F(WindowsWindowTest, ValidNoticesResizeAndDestruction) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  Win32Window w(*m);
  ASSERT_FALSE(w.attachIdentity("aa"));
  ASSERT_FALSE(w.watch());
  ASSERT_TRUE(w.valid().ok());

  // The client area becomes 360 wide while w still holds the 320 it was built with, and valid()
  // compares the two.
  RECT r{0, 0, kWidth + 40, kHeight};
  ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_TRUE(base::Is(w.valid().error(), kErrChanged));
  EXPECT_EQ(w.valid().error().message(), "selected window identity or size changed; reconnect");

  ::DestroyWindow(hwnd_);
  hwnd_ = nullptr;
  if (underWine()) {
    // Wine 8 installs the hook but delivers no WinEvent to an out-of-context hook (measured: none at all),
    // so only the checks of valid notice the destruction there: the identity is gone with the window.
    pumpFor(std::chrono::milliseconds(50));
  } else {
    EXPECT_TRUE(pumpUntil([&] { return w.dead().load(); }, std::chrono::seconds(2))) << "the watch missed the destroy";
  }
  // Expected on both platforms, because valid() finds the loss by its own checks even where no
  // event arrives.
  EXPECT_EQ(w.valid().error().message(), "selected Windows window was destroyed");
  w.close();
}

TEST_F(WindowsWindowTest, PrintWindowRendersTheClientArea) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  Win32Window w(*m);
  ASSERT_FALSE(w.attachIdentity("bb"));
  auto source = PrintWindowSource::Open(w);
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_FALSE((*source)->Valid());
  ASSERT_FALSE((*source)->Render());
  std::string_view px = (*source)->Pixels();
  // 320 * 200 * 4 = 256000 bytes, so the rows follow each other without padding.
  ASSERT_EQ(px.size(), size_t{kWidth} * kHeight * 4);
  auto at = [&](int x, int y) {
    // Pixel (319, 9) starts at (9 * 320 + 319) * 4 = 12796. The bytes are blue, green, red and an
    // unused one, so they are swapped back for RGB.
    const auto* p =
        reinterpret_cast<const unsigned char*>(px.data()) + (size_t{static_cast<size_t>(y)} * kWidth + x) * 4;
    return RGB(p[2], p[1], p[0]);  // bgr0
  };
  EXPECT_EQ(at(0, 0), kBand);  // top row first
  // Rows 9 and 10 lie on either side of the band's edge, so a picture shifted by one row fails
  // here or on the next line.
  EXPECT_EQ(at(kWidth - 1, 9), kBand);
  EXPECT_EQ(at(0, 10), kFill);
  EXPECT_EQ(at(kWidth / 2, kHeight / 2), kFill);
  EXPECT_EQ(at(kWidth - 1, kHeight - 1), kFill);
}

TEST_F(WindowsWindowTest, WorkerStreamsFramesUntilTheWindowChanges) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  Win32Window owner(*m);
  ASSERT_FALSE(owner.attachIdentity("cc"));
  int fds[2];
  // Binary mode matters: in text mode the runtime would alter pixel bytes that look like line
  // ends. The requested 1048576 bytes have room for four frames of 256000.
  ASSERT_EQ(::_pipe(fds, 1 << 20, _O_BINARY), 0);
  WorkerArgs args{
      handle(), static_cast<int64_t>(m->pid), kWidth, kHeight, 20, owner.identityName(), owner.identityValue()};

  // Arguments that describe another window or identity are refused before any frame.
  WorkerArgs wrong = args;
  // One pixel of difference is enough for a refusal. The calls run directly on this thread, as no
  // message loop is needed before the first frame.
  wrong.width = kWidth + 1;
  EXPECT_TRUE(base::Is(captureWindowsWindow(wrong, fds[1]), kErrWorkerWindow));
  wrong = args;
  // Handle, process and size are right again here, so only the identity can cause the refusal, and
  // it has its own error.
  wrong.identityValue ^= 2;
  EXPECT_TRUE(base::Is(captureWindowsWindow(wrong, fds[1]), kErrWorkerIdentity));

  std::atomic<bool> ended{false};
  base::Error result;
  // PrintWindow from the worker's thread is answered by this thread's message loop.
  std::thread worker([&] {
    // The result is stored before ended is set, and the test compares it only after joining the
    // thread.
    result = captureWindowsWindow(args, fds[1]);
    ended = true;
  });
  const size_t frame = size_t{kWidth} * kHeight * 4;
  std::string got;
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    // Three frames are 768000 bytes. A read may return any part of a frame, so the pieces are
    // collected until there are enough.
    while (got.size() < 3 * frame) {
      int n = ::_read(fds[0], buf.data(), static_cast<unsigned>(buf.size()));
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // The wait also stops when the worker ends early, so a failure shows its message below instead
  // of running into the limit.
  ASSERT_TRUE(pumpUntil([&] { return got.size() >= 3 * frame || ended.load(); }, std::chrono::seconds(5)));
  reader.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(got.size(), 3 * frame) << result.message();
  // Frames at 0, 50 and 100 ms span 100 ms; the bound of 80 leaves room because start is taken
  // after the worker thread has been launched.
  EXPECT_GE(took, std::chrono::milliseconds(80));  // three frames at 20 per second: at least two periods
  // Looks at pixel (7, 50) of the third frame: 2 * 256000 + (50 * 320 + 7) * 4 = byte 576028. A
  // lost or extra byte in the stream would shift the picture.
  const auto* p = reinterpret_cast<const unsigned char*>(got.data()) + 2 * frame + (size_t{50} * kWidth + 7) * 4;
  EXPECT_EQ(RGB(p[2], p[1], p[0]), kFill);

  // A resize ends the worker before it writes a frame of the new size.
  RECT r{0, 0, kWidth, kHeight + 30};
  ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
  // Pumping goes on here because the worker may be waiting for this thread to answer a
  // PrintWindow.
  EXPECT_TRUE(pumpUntil([&] { return ended.load(); }, std::chrono::seconds(3)));
  worker.join();
  EXPECT_TRUE(base::Is(result, kErrChanged)) << result.message();
  ::_close(fds[1]);
  ::_close(fds[0]);
}

TEST_F(WindowsWindowTest, ListShowsUsableWindowsOfOtherProcesses) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  // A window without a title must not be listed, which the check for empty titles in the loop
  // below covers.
  HWND untitled = ::CreateWindowExW(0, L"TidewellWindowTest", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200,
                                    nullptr, nullptr, inst, nullptr);
  HWND minimised = ::CreateWindowExW(0, L"TidewellWindowTest", L"minimised", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                     200, 200, nullptr, nullptr, inst, nullptr);
  ::ShowWindow(minimised, SW_MINIMIZE);
  pumpFor(std::chrono::milliseconds(50));

  // The agent leaves out its own process; this test lists as if it were another process (self 0).
  std::map<std::string, WinMeta> choices;
  auto list = listWindows(0, &choices);
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool found = false;
  for (const WindowInfo& w : *list) {
    EXPECT_NE(w.title, "minimised");
    EXPECT_FALSE(w.title.empty());
    ASSERT_EQ(w.token.size(), 32u);
    EXPECT_EQ(w.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The token is all a caller gets to select with, so each listed one has to lead back to its
    // window through choices.
    ASSERT_EQ(choices.count(w.token), 1u);
    if (choices[w.token].handle == handle()) {
      found = true;
      EXPECT_EQ(w.title, "Caf\xC3\xA9 \xE4\xB8\xAD");
      EXPECT_EQ(w.width, kWidth);
      EXPECT_EQ(w.height, kHeight);
    }
  }
  EXPECT_TRUE(found) << "the test window is not listed";
  EXPECT_EQ(choices.size(), list->size());

  // The map is passed in again on purpose. It still holds this process's windows from the first
  // call, so the loop below also shows that old choices are dropped.
  auto own = listWindows(::GetCurrentProcessId(), &choices);
  ASSERT_TRUE(own.ok());
  for (const auto& [token, meta] : choices) EXPECT_NE(meta.pid, ::GetCurrentProcessId());

  // At most 32, front to back.
  std::vector<HWND> many;
  // Forty windows are more than the cap, so some have to be left out.
  for (int i = 0; i < 40; ++i) {
    std::wstring title = L"window " + std::to_wstring(i);
    many.push_back(::CreateWindowExW(0, L"TidewellWindowTest", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                     120, 90, nullptr, nullptr, inst, nullptr));
  }
  pumpFor(std::chrono::milliseconds(50));
  auto capped = listWindows(0, &choices);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), kMaxListedWindows);
  // Listing goes from the front, so window 39 comes first and the cap cuts off the windows
  // furthest back.
  EXPECT_EQ(capped->front().title, "window 39");  // the newest is in front
  for (HWND h : many) ::DestroyWindow(h);
  ::DestroyWindow(untitled);
  ::DestroyWindow(minimised);
}

TEST_F(WindowsWindowTest, InputIsRefusedWhenUnfocusedOrCovered) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  Win32Window w(*m);
  ASSERT_FALSE(w.attachIdentity("dd"));
  // The foreground may change with a delay, so the request is repeated until the window has it;
  // the input checks below depend on that.
  ASSERT_TRUE(pumpUntil([&] {
    if (::GetForegroundWindow() != hwnd_) ::SetForegroundWindow(hwnd_);
    return ::GetForegroundWindow() == hwnd_;
  }));
  ASSERT_FALSE(w.focus());
  auto p = w.pointer(10, 10);
  ASSERT_TRUE(p.ok()) << p.error().message();
  POINT screen{10, 10};
  ::ClientToScreen(hwnd_, &screen);
  const int vw = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The position is scaled over the virtual screen, whose origin can be negative with several
  // monitors. On a screen 1920 wide starting at 0, x = 1919 gives 65535 and x = 959 gives 32750
  // after the integer division.
  EXPECT_EQ(p->x, (screen.x - ::GetSystemMetrics(SM_XVIRTUALSCREEN)) * 65535 / (vw - 1));
  EXPECT_EQ(p->y, (screen.y - ::GetSystemMetrics(SM_YVIRTUALSCREEN)) * 65535 / (vh - 1));

  // Another window over the client point, without taking the focus.
  HWND cover =
      ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE, L"TidewellWindowTest", L"cover", WS_POPUP, screen.x - 5,
                        screen.y - 5, 40, 40, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ::ShowWindow(cover, SW_SHOWNOACTIVATE);
  pumpFor(std::chrono::milliseconds(50));
  // The focus must not have moved, so that the refusal below can only come from the cover. The
  // cover reaches from 5 pixels before the point to 34 pixels past it.
  ASSERT_EQ(::GetForegroundWindow(), hwnd_);
  auto covered = w.pointer(10, 10);
  ASSERT_FALSE(covered.ok());
  EXPECT_EQ(covered.error().message(), "selected window is covered; input stopped to protect other windows");
  EXPECT_TRUE(w.pointer(kWidth - 5, kHeight - 5).ok());  // beside the cover

  // Another window in front.
  ::SetForegroundWindow(cover);
  ASSERT_TRUE(pumpUntil([&] { return ::GetForegroundWindow() == cover; }));
  EXPECT_TRUE(base::Is(w.focus(), kErrFocus));
  // This point is not covered and was accepted a moment ago; now the missing focus alone refuses
  // it.
  EXPECT_TRUE(base::Is(w.pointer(kWidth - 5, kHeight - 5).error(), kErrFocus));
  ::DestroyWindow(cover);
}

TEST_F(WindowsWindowTest, ResizeSetsTheClientArea) {
  auto m = windowMeta(handle());
  ASSERT_TRUE(m.ok());
  Win32Window w(*m);
  ASSERT_FALSE(w.attachIdentity("ee"));
  ASSERT_FALSE(w.resize(256, 144));
  // Unlike a resize from outside, this one updates the size that w holds, so valid() accepts the
  // new area at the end.
  EXPECT_EQ(w.meta().width, 256);
  EXPECT_EQ(w.meta().height, 144);
  RECT rc;
  ::GetClientRect(hwnd_, &rc);
  EXPECT_EQ(rc.right, 256);
  EXPECT_EQ(rc.bottom, 144);
  EXPECT_TRUE(w.valid().ok());
}

// The agent's side: the real worker program (capture_worker_helper.exe) captures this test's window.
class WindowsCaptureRunTest : public WindowsWindowTest {
 protected:
  void SetUp() override {
    WindowsWindowTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // noticed here before the window is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto m = windowMeta(handle());
    ASSERT_TRUE(m.ok());
    // Keeps the identity on the window for the whole test. The worker only adopts it, and would
    // refuse a window without it.
    window_ = std::make_unique<Win32Window>(*m);
    ASSERT_FALSE(window_->attachIdentity("ff"));
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::u8string exe =
        (std::filesystem::path(std::wstring(self, n)).parent_path() / L"capture_worker_helper.exe").u8string();
    spec_.exe.assign(exe.begin(), exe.end());
    spec_.args = {
        handle(), static_cast<int64_t>(m->pid), kWidth, kHeight, 20, window_->identityName(), window_->identityValue()};
    // The run gets a pointer to the fixture's flag. Each test's run is a local variable, so it is
    // gone before the flag is.
    spec_.dead = &dead_;
  }
  void TearDown() override {
    // Runs before the base destroys the window, while there is still a window to take the identity
    // from.
    if (window_) window_->close();
    WindowsWindowTest::TearDown();
  }

  // Reads from fd on a thread while this thread answers the worker's PrintWindow; true at the end of the
  // stream, false when limit passed first.
  bool readWhilePumping(int fd, std::string* got, size_t want, std::chrono::milliseconds limit) {
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        int n = ::_read(fd, buf.data(), static_cast<unsigned>(buf.size()));
        if (n <= 0) break;
        got->append(buf.data(), static_cast<size_t>(n));
        // Enough data ends the thread without setting ended, which lets the caller tell a live
        // stream from a finished one. A want of 0 switches this off and reads on to the end.
        if (want && got->size() >= want) return;
      }
      ended = true;
    });
    pumpUntil([&] { return ended.load() || (want && got->size() >= want); }, limit);
    // The reader ends by itself only at the end of the stream or with enough data.
    const bool done = ended.load() || (want && got->size() >= want);
    if (!done) {
      pumpUntil([&] { return ended.load(); }, std::chrono::milliseconds(0));
    }
    reader.detach();
    return ended.load();
  }

  std::unique_ptr<Win32Window> window_;
  WindowCaptureRun::Spec spec_;
  std::atomic<bool> dead_{false};
  base::Ctx ctx_ = base::Context::Background();
};

bool processEnded(uint32_t pid, DWORD wait_ms) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An id that can no longer be opened is taken as a process that has ended.
  if (!p) return true;
  const bool ended = ::WaitForSingleObject(p, wait_ms) == WAIT_OBJECT_0;
  ::CloseHandle(p);
  return ended;
}

TEST_F(WindowsCaptureRunTest, FramesOfTheWindowReachTheEncoderInput) {
  base::UniqueFd in;
  // On success, in holds the read end of the worker's frame stream.
  auto run = WindowCaptureRun::Start(ctx_, spec_, &in);
  ASSERT_TRUE(run.ok()) << run.error().message();
  const size_t frame = size_t{kWidth} * kHeight * 4;
  std::string got;
  const bool ended = readWhilePumping(in.get(), &got, 2 * frame, std::chrono::seconds(5));
  ASSERT_FALSE(ended) << "the stream ended after " << got.size() << " bytes";
  ASSERT_GE(got.size(), 2 * frame);
  if (underWine()) {
    // Wine's PrintWindow only sends WM_PRINT, which cannot reach a window of another process: the frames
    // arrive complete but black. The pixels themselves are checked in this process's own tests above.
  } else {
    // Pixel (100, 100) of the second frame: 256000 + (100 * 320 + 100) * 4 = byte 384400, well
    // below the band.
    const auto* p = reinterpret_cast<const unsigned char*>(got.data()) + frame + (size_t{100} * kWidth + 100) * 4;
    EXPECT_EQ(RGB(p[2], p[1], p[0]), kFill);
    // Byte 2 of a pixel is red, 0xF0 in the band and 0x20 in the fill, so this shows that the
    // second frame begins exactly at its boundary.
    EXPECT_EQ(static_cast<unsigned char>(got[frame + 2]), GetRValue(kBand));  // the second frame's first pixel
  }

  // Cancelling ends the worker and the stream.
  const uint32_t pid = (*run)->workerPid();
  (*run)->Cancel();
  // Frames written before the cancellation may still be in the pipe, so the call below reads
  // without a goal until the stream ends.
  got.clear();
  EXPECT_TRUE(readWhilePumping(in.get(), &got, 0, std::chrono::seconds(3)));
  (*run)->Wait();
  EXPECT_TRUE(processEnded(pid, 2000));
}

TEST_F(WindowsCaptureRunTest, WatchdogStopsAWorkerOfADestroyedWindow) {
  base::UniqueFd in;
  auto run = WindowCaptureRun::Start(ctx_, spec_, &in);
  ASSERT_TRUE(run.ok()) << run.error().message();
  std::string got;
  // Waits for one whole frame, so the worker is known to be running before the flag is set.
  ASSERT_FALSE(readWhilePumping(in.get(), &got, size_t{kWidth} * kHeight * 4, std::chrono::seconds(5)));
  // The window itself stays intact and the worker has no reason to stop, so only the watchdog's
  // look at the flag can end it.
  dead_ = true;  // what the agent's lifetime watch sets
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(readWhilePumping(in.get(), &got, 0, std::chrono::seconds(4)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));  // one watchdog period
  EXPECT_TRUE(processEnded((*run)->workerPid(), 2000));
}

TEST_F(WindowsCaptureRunTest, WatchdogStopsAWorkerWithoutFrames) {
  base::UniqueFd in;
  auto run = WindowCaptureRun::Start(ctx_, spec_, &in);
  ASSERT_TRUE(run.ok()) << run.error().message();
  std::string got;
  ASSERT_FALSE(readWhilePumping(in.get(), &got, size_t{kWidth} * kHeight * 4, std::chrono::seconds(5)));
  // A worker that hangs (as in an application that never finishes rendering): frozen as a whole.
  using NtSuspendProcessFn = LONG(WINAPI*)(HANDLE);
  // The function is looked up at run time because the Windows headers do not declare it.
  auto suspend = reinterpret_cast<NtSuspendProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
  ASSERT_NE(suspend, nullptr);
  // Opened while the worker is alive, so the handle stays tied to this process whatever happens to
  // its id. SYNCHRONIZE is needed for the wait at the end.
  HANDLE worker = ::OpenProcess(PROCESS_SUSPEND_RESUME | SYNCHRONIZE, FALSE, (*run)->workerPid());
  ASSERT_NE(worker, nullptr);
  std::atomic<bool> ended{false};
  // This reader runs before the freeze and drains the pipe throughout, so the stream's end is seen
  // as soon as the watchdog acts.
  std::thread reader([&] {
    char buf[1 << 16];
    while (::_read(in.get(), buf, sizeof buf) > 0) {
    }
    ended = true;
  });
  ASSERT_EQ(suspend(worker), 0);
  // What was written before the freeze drains at once; the watchdog measures from the last data.
  const auto frozen = std::chrono::steady_clock::now();
  // The limit lies above the largest time accepted below, so a late watchdog is reported with its
  // real delay.
  pumpUntil([&] { return ended.load(); }, std::chrono::seconds(12));
  const auto took = std::chrono::steady_clock::now() - frozen;
  if (!ended.load()) (*run)->Cancel();  // so the reader ends either way
  reader.join();
  EXPECT_TRUE(ended.load()) << "the watchdog did not stop the worker";
  // The lower bound catches a watchdog that gives up on a silent worker too soon, the upper one a
  // watchdog that is too slow.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LE(took, std::chrono::milliseconds(10500));
  EXPECT_EQ(::WaitForSingleObject(worker, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  ::CloseHandle(worker);
}

TEST_F(WindowsCaptureRunTest, EndingTheRunKillsTheWorker) {
  base::UniqueFd in;
  auto run = WindowCaptureRun::Start(ctx_, spec_, &in);
  ASSERT_TRUE(run.ok()) << run.error().message();
  std::string got;
  ASSERT_FALSE(readWhilePumping(in.get(), &got, size_t{kWidth} * kHeight * 4, std::chrono::seconds(5)));
  // Taken now because the run object is gone by the time the process is checked.
  const uint32_t pid = (*run)->workerPid();
  // Cancels the context that Start was given, not the run, so the run has to pass the cancellation
  // on to its worker.
  ctx_->Cancel();  // the session's token
  EXPECT_TRUE(readWhilePumping(in.get(), &got, 0, std::chrono::seconds(3)));
  run->reset();
  EXPECT_TRUE(processEnded(pid, 2000));
}

TEST(CaptureJob, ClosingTheJobKillsTheWorker) {
  auto job = CaptureJob::Create();
  ASSERT_TRUE(job.ok()) << job.error().message();
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring helper = (std::filesystem::path(std::wstring(self, n)).parent_path() / L"sleep_helper.exe").wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      ::CreateProcessW(helper.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ASSERT_TRUE(job->Assign(pi.dwProcessId));
  // The process must outlive its assignment to the job, or its end after Close would prove
  // nothing.
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));  // still running
  job->Close();
  // Its exit code is not asserted: under Wine a process killed through its job exits with 0.
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the worker survived";
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_FALSE(job->Assign(::GetCurrentProcessId()));  // a closed job holds nothing
}

}  // namespace
}  // namespace tw::desktop
