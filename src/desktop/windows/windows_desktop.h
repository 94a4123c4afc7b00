// The Windows desktop: the primary screen, captured by FFmpeg's GDI grabber, with input injected through
// SendInput.
//
// Every Win32 call goes through win32::User32, so this class is the same code in the Windows build and in
// the unit suites of every platform. It remembers the buttons and keys its last successful injections
// left held and releases them at Close. Threads: the Desktop contract (one caller at a time) is all the
// locking it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "desktop/desktop.h"
#include "desktop/windows/input.h"
#include "desktop/windows/win32.h"
#include "desktop/windows/window_mode.h"

namespace tw::desktop {

// Window mode: the first List makes the desktop share one window; from then on every input is first
// checked by the window mode (which refuses all of it until a selection holds), pointer positions come
// from it, and capture reads the capture worker's raw frames.
class WindowsDesktop final : public Desktop, public WindowDesktop {
 public:
  // Makes the process DPI aware, checks that it runs on the interactive (visible) window station and reads
  // the primary screen's size. user32 must outlive the desktop. Without a window factory the desktop
  // offers no window sharing.
  static base::Result<std::unique_ptr<WindowsDesktop>> Open(win32::User32& user32, WindowModeFactory windows = {});
  ~WindowsDesktop() override;

  Dimensions Size() const override { return {w_, h_}; }
  std::vector<std::string> Capture(int fps) override;
  base::Error Pointer(int x, int y, int buttons) override;
  base::Error Key(uint32_t keysym, bool down) override;
  base::Error Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) override;
  void Close() override;
  WindowDesktop* Windows() override { return windows_ ? this : nullptr; }

  base::Result<std::vector<WindowInfo>> List() override;
  base::Error SelectWindow(const std::string& token, int width, int height) override;
  base::Result<base::UniqueFd> Frames(const base::Ctx& ctx, int fps) override;

 private:
  WindowsDesktop(win32::User32& user32, int w, int h, WindowModeFactory windows)
      : user32_(user32), w_(w), h_(h), windows_(std::move(windows)) {}
  // The one place that calls SendInput: all records in one call, all of them accepted or an error.
  base::Error winEvents(const std::vector<win32::InputRecord>& records);

  win32::User32& user32_;
  int w_ = 0;
  int h_ = 0;
  uint8_t buttons_ = 0;      // the mask last injected successfully
  std::set<uint32_t> held_;  // keysyms pressed by the last successful injections
  bool closed_ = false;
  WindowModeFactory windows_;
  std::unique_ptr<WindowMode> window_;  // set from the first List on
};

}  // namespace tw::desktop
