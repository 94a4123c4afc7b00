// The Windows opener: the shell performs the verb "open" on the URL (ShellExecuteW), which starts the
// person's default browser.
#include <windows.h>

#include <shellapi.h>

#include "base/utf8.h"
#include "base/windows/proc.h"
#include "setup/browser.h"

namespace tw::setup {
namespace {

using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

class ShellOpener : public BrowserOpener {
 public:
  base::Error Open(const std::string& url) override {
    auto wide = base::ToUTF16(url);
    if (!wide) return kErrBrowserUnavailable;
    auto fn = base::win32::Proc<ShellExecuteWFn>(L"shell32.dll", "ShellExecuteW");
    if (!fn) return kErrBrowserUnavailable;
    // No owner window, no parameters, no directory. The result is a code, not a real handle: above 32 is
    // success.
    HINSTANCE r = fn(nullptr, L"open", reinterpret_cast<LPCWSTR>(wide->c_str()), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(r) <= 32) return kErrBrowserUnavailable;
    return base::Error();
  }
};

}  // namespace

BrowserOpener& DefaultBrowserOpener() {
  static ShellOpener opener;
  return opener;
}

}  // namespace tw::setup
