#include "desktop/windows/win32/window_api.h"

#include "base/windows/proc.h"

namespace tw::desktop::win32 {

const WindowApi& windowApi() {
  static const WindowApi api = [] {
    WindowApi a;
    bool ok = true;
#define TW_WINDOW_API_LOOKUP(dll, fn)                              \
  a.fn = base::win32::Proc<decltype(&::fn)>(L"" #dll ".dll", #fn); \
  ok = ok && a.fn != nullptr;
    TW_WINDOW_API(TW_WINDOW_API_LOOKUP)
#undef TW_WINDOW_API_LOOKUP
    a.complete = ok;
    return a;
  }();
  return api;
}

}  // namespace tw::desktop::win32
