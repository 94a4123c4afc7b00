#include "desktop/windows/win32/win32_window_mode.h"

#include <windows.h>

#include "desktop/windows/win32/window_api.h"

#include "base/windows/proc.h"

namespace tw::desktop {

namespace {
const win32::WindowApi& api() { return win32::windowApi(); }
}  // namespace

using base::Error;

namespace {

// RtlGetVersion reports the real version, where GetVersionEx answers what the manifest claims.
bool windows10OrNewer() {
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  auto fn = base::win32::Proc<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  RTL_OSVERSIONINFOW info{};
  static_assert(sizeof info == 276);
  info.dwOSVersionInfoSize = sizeof info;
  return fn && fn(&info) == 0 && info.dwMajorVersion >= 10;
}

}  // namespace

base::Result<std::vector<WindowInfo>> Win32WindowMode::List() {
  if (!windows10OrNewer()) return Error(kErrWindowsVersion);
  listed_ = true;
  return listWindows(::GetCurrentProcessId(), &choices_);
}

base::Result<Desktop::Dimensions> Win32WindowMode::Select(const std::string& token, int width, int height) {
  windowTrace("select-start");
  if (!listed_) return Error(kErrListFirst);
  auto it = choices_.find(token);
  if (it == choices_.end()) return Error(kErrSelectionExpired);
  auto m = windowMeta(it->second.handle);
  if (!m.ok()) return m.error();
  if (m->pid != it->second.pid || m->thread != it->second.thread) return Error(kErrIdentityChanged);
  if (window_) window_->close();  // an earlier selection of this listing
  window_ = std::make_unique<Win32Window>(*m);
  windowTrace("identity-start");
  if (Error err = window_->attachIdentity(token)) return err;
  if (Error err = window_->watch()) return err;
  windowTrace("watch-ready");
  if (width > 0 && height > 0) {
    if (Error err = window_->resize(width, height)) return err;
  }
  auto now = windowMeta(m->handle);
  if (!now.ok()) return now.error();
  api().SetForegroundWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(m->handle)));
  windowTrace("focus-finished");
  if (Error err = window_->focus()) return err;
  return Desktop::Dimensions{window_->meta().width, window_->meta().height};
}

Error Win32WindowMode::Focus() {
  if (!window_) return Error(kErrDestroyed);  // listed, nothing selected: no input goes anywhere
  return window_->focus();
}

base::Result<AbsolutePoint> Win32WindowMode::Pointer(int x, int y) {
  if (!window_) return Error(kErrDestroyed);
  return window_->pointer(x, y);
}

base::Result<base::UniqueFd> Win32WindowMode::Frames(const base::Ctx& ctx, int fps, int w, int h) {
  if (!window_) return Error(kErrDestroyed);
  if (Error err = window_->valid().error()) return err;
  if (fps < 1 || fps > kMaxWorkerFps || captureStarted_) return Error(kErrFrameSource);
  std::string exe = workerExe_;
  if (exe.empty()) {
    auto own = ownExecutableWindows();
    if (!own.ok()) return own.error();
    exe = *own;
  }
  WindowCaptureRun::Spec how;
  how.exe = exe;
  how.args = {window_->meta().handle,  static_cast<int64_t>(window_->meta().pid), w, h, fps, window_->identityName(),
               window_->identityValue()};
  how.dead = &window_->dead();
  base::UniqueFd in;
  auto run = WindowCaptureRun::Start(ctx, how, &in);
  if (!run.ok()) return run.error();
  capture_ = std::move(*run);
  captureStarted_ = true;
  return in;
}

void Win32WindowMode::Close() {
  if (closed_) return;
  closed_ = true;
  capture_.reset();  // cancels the worker and waits for it
  if (window_) window_->close();
}

}  // namespace tw::desktop
