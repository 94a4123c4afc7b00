// The capture worker's Windows side: the window renders its client area into an off-screen bitmap
// (PrintWindow into a DIB section) at the session's frame rate, and each frame goes out whole as bgr0.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/window_common.h"
#include "desktop/windows/win32/win32_window.h"

namespace tw::desktop {

inline constexpr base::Kind kErrCaptureDC{"cannot create window capture DC"};
inline constexpr base::Kind kErrBitmapDC{"cannot create bitmap DC"};
inline constexpr base::Kind kErrBitmap{"cannot allocate window bitmap"};
inline constexpr base::Kind kErrPrintWindow{"selected application does not support PrintWindow capture"};

// The frames of one window. All calls on one system thread.
class PrintWindowSource final : public FrameSource {
 public:
  // The screen DC, a compatible memory DC and a top-down 32-bit DIB section of the window's size.
  static base::Result<std::unique_ptr<PrintWindowSource>> Open(const Win32Window& window);
  ~PrintWindowSource() override;

  base::Error Valid() override;
  // PrintWindow with PW_CLIENTONLY | PW_RENDERFULLCONTENT, then GdiFlush.
  base::Error Render() override;
  std::string_view Pixels() const override { return {static_cast<const char*>(bits_), size_}; }

 private:
  explicit PrintWindowSource(const Win32Window& window) : window_(window) {}

  const Win32Window& window_;
  void* screen_ = nullptr;  // HDC
  void* memory_ = nullptr;  // HDC
  void* bitmap_ = nullptr;  // HBITMAP
  void* previous_ = nullptr;
  void* bits_ = nullptr;
  size_t size_ = 0;
};

// captureWindowsWindow: checks that the window is the one the arguments describe and carries the
// identity, watches it, and writes frames to out_fd until a check or a write fails.
base::Error captureWindowsWindow(const WorkerArgs& args, int out_fd);

}  // namespace tw::desktop
