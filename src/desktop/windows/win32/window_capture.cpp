#include "desktop/windows/win32/window_capture.h"

#include <windows.h>

#include "desktop/windows/win32/window_api.h"

namespace tw::desktop {

namespace {
const win32::WindowApi& api() { return win32::windowApi(); }
}  // namespace

using base::Error;

base::Result<std::unique_ptr<PrintWindowSource>> PrintWindowSource::Open(const Win32Window& window) {
  std::unique_ptr<PrintWindowSource> s(new PrintWindowSource(window));
  HDC screen = api().GetDC(nullptr);
  if (!screen) return Error(kErrCaptureDC);
  s->screen_ = screen;
  HDC memory = api().CreateCompatibleDC(screen);
  if (!memory) return Error(kErrBitmapDC);
  s->memory_ = memory;
  const int w = window.meta().width, h = window.meta().height;
  BITMAPINFO bi{};
  static_assert(sizeof bi.bmiHeader == 40);
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // rows top to bottom
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  bi.bmiHeader.biSizeImage = static_cast<DWORD>(w) * static_cast<DWORD>(h) * 4;
  void* bits = nullptr;
  HBITMAP bitmap = api().CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) api().DeleteObject(bitmap);
    return Error(kErrBitmap);
  }
  s->bitmap_ = bitmap;
  s->bits_ = bits;
  s->size_ = bi.bmiHeader.biSizeImage;
  s->previous_ = api().SelectObject(memory, bitmap);
  return s;
}

PrintWindowSource::~PrintWindowSource() {
  if (memory_ && previous_) api().SelectObject(static_cast<HDC>(memory_), static_cast<HGDIOBJ>(previous_));
  if (bitmap_) api().DeleteObject(static_cast<HGDIOBJ>(bitmap_));
  if (memory_) api().DeleteDC(static_cast<HDC>(memory_));
  if (screen_) api().ReleaseDC(nullptr, static_cast<HDC>(screen_));
}

Error PrintWindowSource::Valid() { return window_.valid().error(); }

Error PrintWindowSource::Render() {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window_.meta().handle));
  constexpr UINT kFlags = PW_CLIENTONLY | 0x2;  // | PW_RENDERFULLCONTENT
  static_assert(kFlags == 3);
  if (!api().PrintWindow(hwnd, static_cast<HDC>(memory_), kFlags)) return Error(kErrPrintWindow);
  api().GdiFlush();
  return Error();
}

Error captureWindowsWindow(const WorkerArgs& args, int out_fd) {
  if (!api().complete) return Error(win32::kErrWindowApi);
  api().SetProcessDPIAware();
  auto meta = windowMeta(args.handle);
  if (!meta.ok()) return meta.error();
  if (meta->pid != args.pid || meta->width != args.width || meta->height != args.height) {
    return Error(kErrWorkerWindow);
  }
  Win32Window window(*meta);
  window.adoptIdentity(args.identityName, args.identityValue);
  if (!window.identityMatches()) return Error(kErrWorkerIdentity);
  if (Error err = window.watch()) return err;
  auto source = PrintWindowSource::Open(window);
  if (!source.ok()) return source.error();
  return RunFrameLoop(**source, args.fps, out_fd);  // the window closes (the watch stops) on the way out
}

}  // namespace tw::desktop
