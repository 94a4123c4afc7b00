// The desktop of the Windows build.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "desktop/desktop.h"
#include "desktop/window_common.h"
#include "desktop/windows/win32.h"
#include "desktop/windows/win32/win32_window_mode.h"
#include "desktop/windows/win32/window_capture.h"
#include "desktop/windows/windows_desktop.h"

namespace tw::desktop {

// The agent configuration (the X display) has no meaning on Windows.
base::Result<std::unique_ptr<Desktop>> NewDesktop(const Options&) {
  auto d = WindowsDesktop::Open(win32::SystemUser32(), [] { return std::make_unique<Win32WindowMode>(); });
  if (!d) return d.error();
  return std::unique_ptr<Desktop>(std::move(*d));
}

std::string_view PlatformName() { return "windows"; }

std::optional<int> RunPlatformWorker(int argc, char** argv) {
  return platformWorker(argc, argv, [](const WorkerArgs& args) {
    // Frames are bytes: no newline translation on the way out.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    return captureWindowsWindow(args, ::_fileno(stdout));
  });
}

}  // namespace tw::desktop
