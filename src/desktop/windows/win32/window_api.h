// The user32 and gdi32 entry points of window sharing and window capture, looked up by name once (at
// first use) like every system function of the backend. A system without one of them cannot share windows:
// windowMeta, through which every listing, selection and check passes first, then fails.
#pragma once

#include <windows.h>

#include "base/error.h"

namespace tw::desktop::win32 {

#define TW_WINDOW_API(X)              \
  X(user32, AdjustWindowRectEx)       \
  X(user32, ClientToScreen)           \
  X(user32, DispatchMessageW)         \
  X(user32, EnumWindows)              \
  X(user32, GetAncestor)              \
  X(user32, GetClientRect)            \
  X(user32, GetDC)                    \
  X(user32, GetForegroundWindow)      \
  X(user32, GetMenu)                  \
  X(user32, GetPropW)                 \
  X(user32, GetSystemMetrics)         \
  X(user32, GetWindowLongPtrW)        \
  X(user32, GetWindowTextW)           \
  X(user32, GetWindowThreadProcessId) \
  X(user32, IsIconic)                 \
  X(user32, IsWindow)                 \
  X(user32, IsWindowVisible)          \
  X(user32, PeekMessageW)             \
  X(user32, PrintWindow)              \
  X(user32, ReleaseDC)                \
  X(user32, RemovePropW)              \
  X(user32, SetForegroundWindow)      \
  X(user32, SetProcessDPIAware)       \
  X(user32, SetPropW)                 \
  X(user32, SetWindowPos)             \
  X(user32, TranslateMessage)         \
  X(user32, WindowFromPoint)          \
  X(gdi32, CreateCompatibleDC)        \
  X(gdi32, CreateDIBSection)          \
  X(gdi32, DeleteDC)                  \
  X(gdi32, DeleteObject)              \
  X(gdi32, GdiFlush)                  \
  X(gdi32, SelectObject)

struct WindowApi {
#define TW_WINDOW_API_FIELD(dll, fn) decltype(&::fn) fn = nullptr;
  TW_WINDOW_API(TW_WINDOW_API_FIELD)
#undef TW_WINDOW_API_FIELD
  bool complete = false;  // every entry point was found
};

const WindowApi& windowApi();

inline constexpr base::Kind kErrWindowApi{"Windows window functions unavailable"};

}  // namespace tw::desktop::win32
