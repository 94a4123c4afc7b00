// An application window in a process of its own, for the window sharing tests: titled by its first
// argument, painting its client area, until it is closed (or a minute has passed).
#include <windows.h>

#include <string>

namespace {

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto fill = [hwnd](HDC dc) {
    RECT rc;
    ::GetClientRect(hwnd, &rc);
    HBRUSH b = ::CreateSolidBrush(RGB(0x30, 0xA0, 0x50));
    ::FillRect(dc, &rc, b);
    ::DeleteObject(b);
  };
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      fill(dc);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      fill(reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* title = argc > 1 ? argv[1] : L"window helper";
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TidewellWindowHelper";
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 120, 400, 300,
                                nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 1;
  ::SetTimer(hwnd, 1, 60000, nullptr);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_TIMER) break;
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}
