// The desktop of the Windows build.
#include "desktop/desktop.h"
#include "desktop/windows/win32.h"
#include "desktop/windows/windows_desktop.h"

namespace tw::desktop {

// The agent configuration (the X display) has no meaning on Windows.
base::Result<std::unique_ptr<Desktop>> NewDesktop(const Options&) {
  auto d = WindowsDesktop::Open(win32::SystemUser32());
  if (!d) return d.error();
  return std::unique_ptr<Desktop>(std::move(*d));
}

std::string_view PlatformName() { return "windows"; }

}  // namespace tw::desktop
