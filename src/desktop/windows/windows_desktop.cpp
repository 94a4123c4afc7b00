#include "desktop/windows/windows_desktop.h"

#include <vector>

#include "base/utf8.h"
#include "desktop/windows/errors.h"

namespace tw::desktop {

using base::Error;
using win32::InputRecord;

base::Result<std::unique_ptr<WindowsDesktop>> WindowsDesktop::Open(win32::User32& user32) {
  user32.SetProcessDPIAware();
  // A service or a disconnected session runs on a window station nobody sees: input would go nowhere.
  auto flags = user32.WindowStationFlags();
  if (!flags || !(*flags & win32::kWindowStationVisible)) return Error(kErrWindowsNotInteractive);
  const int w = user32.GetSystemMetrics(win32::kMetricCxScreen);
  const int h = user32.GetSystemMetrics(win32::kMetricCyScreen);
  if (w <= 1 || h <= 1) return Error(kErrWindowsGeometry);
  return std::unique_ptr<WindowsDesktop>(new WindowsDesktop(user32, w, h));
}

WindowsDesktop::~WindowsDesktop() { Close(); }

std::vector<std::string> WindowsDesktop::Capture(int fps) { return gdiGrabArgs(fps, w_, h_); }

Error WindowsDesktop::winEvents(const std::vector<InputRecord>& records) {
  if (records.empty()) return Error();
  if (user32_.SendInput(records) != records.size()) return Error(kErrWindowsInputBlocked);
  return Error();
}

Error WindowsDesktop::Pointer(int x, int y, int buttons) {
  const auto mask = static_cast<uint8_t>(buttons & 0x1F);
  auto records =
      pointerRecords(screenAbsolute(x, y, w_, h_), win32::kMouseMove | win32::kMouseAbsolute, buttons_, mask);
  if (Error err = winEvents(records)) return err;
  buttons_ = mask;
  return Error();
}

Error WindowsDesktop::Key(uint32_t keysym, bool down) {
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
  const std::set<uint32_t> held = held_;
  for (uint32_t keysym : held) (void)Key(keysym, false);
  held_.clear();
  for (const InputRecord& r : buttonReleaseRecords(buttons_)) (void)winEvents({r});
  buttons_ = 0;
}

}  // namespace tw::desktop
