#include "desktop/windows/windows_desktop.h"

#include <vector>

#include "base/utf8.h"
#include "desktop/window_common.h"
#include "desktop/windows/errors.h"

namespace tw::desktop {

using base::Error;
using win32::InputRecord;

base::Result<std::unique_ptr<WindowsDesktop>> WindowsDesktop::Open(win32::User32& user32, WindowModeFactory windows) {
  user32.SetProcessDPIAware();
  // A service or a disconnected session runs on a window station nobody sees: input would go nowhere.
  auto flags = user32.WindowStationFlags();
  if (!flags || !(*flags & win32::kWindowStationVisible)) return Error(kErrWindowsNotInteractive);
  const int w = user32.GetSystemMetrics(win32::kMetricCxScreen);
  const int h = user32.GetSystemMetrics(win32::kMetricCyScreen);
  if (w <= 1 || h <= 1) return Error(kErrWindowsGeometry);
  return std::unique_ptr<WindowsDesktop>(new WindowsDesktop(user32, w, h, std::move(windows)));
}

WindowsDesktop::~WindowsDesktop() { Close(); }

std::vector<std::string> WindowsDesktop::Capture(int fps) {
  return window_ ? rawFrameArgs(fps, w_, h_) : gdiGrabArgs(fps, w_, h_);
}

base::Result<std::vector<WindowInfo>> WindowsDesktop::List() {
  if (!windows_) return std::vector<WindowInfo>{};
  // A new listing voids the tokens (and any selection) of the one before.
  if (window_) window_->Close();
  window_ = windows_();
  return window_->List();
}

Error WindowsDesktop::SelectWindow(const std::string& token, int width, int height) {
  if (!window_) return Error(kErrListFirst);
  auto size = window_->Select(token, width, height);
  if (!size.ok()) return size.error();
  w_ = size->width;
  h_ = size->height;
  return Error();
}

base::Result<base::UniqueFd> WindowsDesktop::Frames(const base::Ctx& ctx, int fps) {
  if (!window_) return base::UniqueFd();  // the whole screen: the encoder reads no input stream
  return window_->Frames(ctx, fps, w_, h_);
}

Error WindowsDesktop::winEvents(const std::vector<InputRecord>& records) {
  if (records.empty()) return Error();
  if (user32_.SendInput(records) != records.size()) return Error(kErrWindowsInputBlocked);
  return Error();
}

Error WindowsDesktop::Pointer(int x, int y, int buttons) {
  const auto mask = static_cast<uint8_t>(buttons & 0x1F);
  AbsolutePoint at = screenAbsolute(x, y, w_, h_);
  uint32_t flags = win32::kMouseMove | win32::kMouseAbsolute;
  if (window_) {
    auto p = window_->Pointer(x, y);
    if (!p.ok()) return p.error();  // nothing is injected
    at = *p;
    flags |= win32::kMouseVirtualDesk;
  }
  auto records = pointerRecords(at, flags, buttons_, mask);
  if (Error err = winEvents(records)) return err;
  buttons_ = mask;
  return Error();
}

Error WindowsDesktop::Key(uint32_t keysym, bool down) {
  if (window_) {
    if (Error err = window_->Focus()) return err;
  }
  auto vk = windowsVK(keysym);
  if (!vk) return Error(kErrWindowsUnsupportedKey);
  if (Error err = winEvents({keyRecord(*vk, down)})) return err;
  if (down) {
    held_.insert(keysym);
  } else {
    held_.erase(keysym);
  }
  return Error();
}

Error WindowsDesktop::Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) {
  if (window_) {
    if (Error err = window_->Focus()) return err;
  }
  const std::string normal = normalizeNewlines(text);
  for (size_t i = 0; i < normal.size();) {
    char32_t c = 0;
    const size_t n = base::DecodeRune(normal, i, &c);
    if (n == 0) return Error(kErrWindowsUnsupportedKey);  // not reached: the caller checked the UTF-8
    i += n;
    if (Error err = ctx.Err()) return err;
    if (progress) progress();
    // With Control held a letter is a shortcut (Control-C), which only the key itself produces.
    if (c == '\n' || c == '\t' || held_.count(kKeysymControl)) {
      const uint32_t keysym = c == '\n' ? kKeysymReturn : c == '\t' ? kKeysymTab : static_cast<uint32_t>(c);
      if (Error err = Key(keysym, true)) return err;
      if (Error err = Key(keysym, false)) return err;
      continue;
    }
    if (Error err = winEvents(unicodeRecords(c))) return err;
  }
  return Error();
}

void WindowsDesktop::Close() {
  if (closed_) return;
  closed_ = true;
  // Detached first: releasing what is held must not depend on the window's checks.
  std::unique_ptr<WindowMode> window = std::move(window_);
  const std::set<uint32_t> held = held_;
  for (uint32_t keysym : held) (void)Key(keysym, false);
  held_.clear();
  for (const InputRecord& r : buttonReleaseRecords(buttons_)) (void)winEvents({r});
  buttons_ = 0;
  if (window) window->Close();
}

}  // namespace tw::desktop
