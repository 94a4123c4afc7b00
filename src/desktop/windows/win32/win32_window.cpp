#include "desktop/windows/win32/win32_window.h"

#include <windows.h>

#include "desktop/windows/win32/window_api.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "base/windows/proc.h"

namespace tw::desktop {

namespace {
const win32::WindowApi& api() { return win32::windowApi(); }
}  // namespace
namespace {

using base::Error;
using base::win32::Proc;

using SetWinEventHookFn = HWINEVENTHOOK(WINAPI*)(DWORD, DWORD, HMODULE, WINEVENTPROC, DWORD, DWORD, DWORD);
using UnhookWinEventFn = BOOL(WINAPI*)(HWINEVENTHOOK);

HWND hwndOf(uint64_t handle) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)); }
LPCWSTR wide(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// The running watches, by hook, for the event callback (which carries no context of its own).
std::mutex g_watchMu;
std::map<HWINEVENTHOOK, std::pair<HWND, std::atomic<bool>*>> g_watches;

void CALLBACK onDestroy(HWINEVENTHOOK hook, DWORD, HWND hwnd, LONG object, LONG child, DWORD, DWORD) {
  if (object != 0 || child != 0) return;  // a part of a window, not the window itself
  std::lock_guard lk(g_watchMu);
  auto it = g_watches.find(hook);
  if (it != g_watches.end() && it->second.first == hwnd) it->second.second->store(true);
}

}  // namespace

base::Result<WinMeta> windowMeta(uint64_t handle) {
  if (!api().complete) return Error(win32::kErrWindowApi);
  HWND hwnd = hwndOf(handle);
  DWORD pid = 0;
  const DWORD thread = api().GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0 || !api().IsWindow(hwnd) || !api().IsWindowVisible(hwnd) || api().IsIconic(hwnd))
    return Error(kErrWindowGone);
  RECT rc{};
  if (!api().GetClientRect(hwnd, &rc)) return Error(kErrWindowGone);
  const int64_t w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (!WindowSizeAllowed(w, h)) return Error(kErrWindowPixels);
  WinMeta m;
  m.handle = handle;
  m.pid = pid;
  m.thread = thread;
  m.width = static_cast<int>(w);
  m.height = static_cast<int>(h);
  std::u16string title(kMaxTitleUnits + 1, u'\0');
  const int n = api().GetWindowTextW(hwnd, reinterpret_cast<LPWSTR>(title.data()), static_cast<int>(title.size()));
  title.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // A title cut inside a surrogate pair loses its last half character.
  while (!title.empty() && !base::FromUTF16(title)) title.pop_back();
  m.title = base::FromUTF16(title).value_or("");
  return m;
}

namespace {

struct Collector {
  uint32_t self = 0;
  std::map<std::string, WinMeta>* choices = nullptr;
  std::vector<WindowInfo> result;
  Error err;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
  auto* c = reinterpret_cast<Collector*>(param);
  if (c->result.size() >= kMaxListedWindows) return FALSE;
  auto m = windowMeta(reinterpret_cast<uint64_t>(hwnd));
  if (!m.ok() || m->title.empty() || m->pid == c->self) return TRUE;
  auto token = NewWindowToken();
  if (!token.ok()) {
    c->err = token.error();
    return FALSE;
  }
  (*c->choices)[*token] = *m;
  c->result.push_back({*token, m->title, m->width, m->height});
  return TRUE;
}

}  // namespace

base::Result<std::vector<WindowInfo>> listWindows(uint32_t self, std::map<std::string, WinMeta>* choices) {
  choices->clear();
  if (!api().complete) return Error(win32::kErrWindowApi);
  Collector c;
  c.self = self;
  c.choices = choices;
  api().EnumWindows(collect, reinterpret_cast<LPARAM>(&c));
  if (c.err) return c.err;
  return std::move(c.result);
}

Error Win32Window::attachIdentity(const std::string& token) {
  auto value = NewIdentityValue();
  if (!value.ok()) return value.error();
  adoptIdentity(IdentityName(token), *value);
  // The value is the property's handle-sized datum; 64 bits fit on x64.
  if (!api().SetPropW(hwndOf(meta_.handle), wide(identityWide_), reinterpret_cast<HANDLE>(identityValue_)) ||
      !identityMatches()) {
    identityName_.clear();
    identityWide_.clear();
    identityValue_ = 0;
    return Error(kErrAttachIdentity);
  }
  ownsIdentity_ = true;
  return Error();
}

void Win32Window::adoptIdentity(const std::string& name, uint64_t value) {
  identityName_ = name;
  identityWide_ = base::ToUTF16(name).value_or(u"");
  identityValue_ = value;
  ownsIdentity_ = false;
}

bool Win32Window::identityMatches() const {
  if (identityWide_.empty() || identityValue_ == 0) return false;
  HANDLE v = api().GetPropW(hwndOf(meta_.handle), wide(identityWide_));
  return reinterpret_cast<uint64_t>(v) == identityValue_;
}

base::Result<WinMeta> Win32Window::valid() const {
  if (dead_.load() || !identityMatches()) return Error(kErrDestroyed);
  auto m = windowMeta(meta_.handle);
  if (!m.ok()) return m.error();
  if (m->pid != meta_.pid || m->thread != meta_.thread || m->width != meta_.width || m->height != meta_.height) {
    return Error(kErrChanged);
  }
  return m;
}

Error Win32Window::watch() {
  if (watch_.joinable()) return Error();
  std::atomic<int> result{0};  // 0: pending, 1: watching, -1: failed
  watchStop_ = false;
  watch_ = std::thread([this, &result] { runWatch(&result); });
  while (result.load() == 0) ::Sleep(1);
  if (result.load() < 0) {
    watch_.join();
    return Error(kErrWatch);
  }
  return Error();
}

void Win32Window::runWatch(std::atomic<int>* result) {
  auto hookFn = Proc<SetWinEventHookFn>(L"user32.dll", "SetWinEventHook");
  auto unhookFn = Proc<UnhookWinEventFn>(L"user32.dll", "UnhookWinEvent");
  HWINEVENTHOOK hook = hookFn ? hookFn(EVENT_OBJECT_DESTROY, EVENT_OBJECT_DESTROY, nullptr, onDestroy, meta_.pid, 0,
                                       WINEVENT_OUTOFCONTEXT)
                              : nullptr;
  if (!hook) {
    result->store(-1);
    return;
  }
  {
    std::lock_guard lk(g_watchMu);
    g_watches[hook] = {hwndOf(meta_.handle), &dead_};
  }
  result->store(1);  // `result` lives on the caller's stack: not touched again
  while (!watchStop_.load()) {
    MSG m;
    while (api().PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      api().TranslateMessage(&m);
      api().DispatchMessageW(&m);
    }
    ::Sleep(10);
  }
  if (unhookFn) unhookFn(hook);
  std::lock_guard lk(g_watchMu);
  g_watches.erase(hook);
}

void Win32Window::close() {
  if (watch_.joinable()) {
    watchStop_ = true;
    watch_.join();
  }
  if (ownsIdentity_ && identityMatches()) api().RemovePropW(hwndOf(meta_.handle), wide(identityWide_));
  ownsIdentity_ = false;
}

Error Win32Window::focus() const {
  if (Error err = valid().error()) return err;
  if (api().GetForegroundWindow() != hwndOf(meta_.handle)) return Error(kErrFocus);
  return Error();
}

base::Result<AbsolutePoint> Win32Window::pointer(int x, int y) const {
  if (Error err = focus()) return err;
  HWND hwnd = hwndOf(meta_.handle);
  POINT p{x, y};
  if (!api().ClientToScreen(hwnd, &p)) return Error(kErrCoordinates);
  HWND under = api().WindowFromPoint(p);
  if (!under || api().GetAncestor(under, GA_ROOT) != hwnd) return Error(kErrCovered);
  const int ox = api().GetSystemMetrics(SM_XVIRTUALSCREEN), oy = api().GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = api().GetSystemMetrics(SM_CXVIRTUALSCREEN), h = api().GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w <= 1 || h <= 1) return Error(kErrVirtualDesk);
  return AbsolutePoint{static_cast<int32_t>(int64_t{p.x - ox} * 65535 / (w - 1)),
                       static_cast<int32_t>(int64_t{p.y - oy} * 65535 / (h - 1))};
}

Error Win32Window::resize(int width, int height) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  HWND hwnd = hwndOf(meta_.handle);
  const auto style = static_cast<DWORD>(api().GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(api().GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  char line[80];
  std::snprintf(line, sizeof line, "window-style=%lx extended-style=%lx", static_cast<unsigned long>(style),
                static_cast<unsigned long>(exStyle));
  windowTrace(line);
  const BOOL menu = api().GetMenu(hwnd) != nullptr;
  RECT r{0, 0, width, height};
  bool adjusted = false;
  auto dpiFor = Proc<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  auto adjustForDpi = Proc<AdjustForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (dpiFor && adjustForDpi) {
    if (UINT dpi = dpiFor(hwnd)) adjusted = adjustForDpi(&r, style, menu, exStyle, dpi) != FALSE;
  }
  if (!adjusted) {
    r = RECT{0, 0, width, height};
    adjusted = api().AdjustWindowRectEx(&r, style, menu, exStyle) != FALSE;
  }
  if (adjusted) {
    windowTrace("resize-start");
    if (!api().SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                            SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      char text[256] = {};
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ::GetLastError(), 0, text,
                       sizeof text, nullptr);
      std::string why(text);
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
      return ResizeFailed(why);
    }
    windowTrace("resize-finished");
  }
  std::this_thread::sleep_for(kResizeSettle);
  auto m = windowMeta(meta_.handle);
  if (!m.ok()) return m.error();
  meta_.width = m->width;
  meta_.height = m->height;
  return Error();
}

}  // namespace tw::desktop
