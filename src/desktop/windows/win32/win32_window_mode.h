// The window mode of the Windows build: the system's windows (Win32Window) and the capture worker run.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "desktop/windows/win32/capture_run.h"
#include "desktop/windows/win32/win32_window.h"
#include "desktop/windows/window_mode.h"

namespace tw::desktop {

inline constexpr base::Kind kErrWindowsVersion{"window sharing requires Windows 10 or Windows Server 2016 or newer"};

class Win32WindowMode final : public WindowMode {
 public:
  // worker_exe: the program started as the capture worker; empty means this process's own executable.
  explicit Win32WindowMode(std::string worker_exe = {}) : workerExe_(std::move(worker_exe)) {}
  ~Win32WindowMode() override { Close(); }

  // Fails with kErrWindowsVersion before Windows 10 (the version as RtlGetVersion reports it).
  base::Result<std::vector<WindowInfo>> List() override;
  base::Result<Desktop::Dimensions> Select(const std::string& token, int width, int height) override;
  base::Error Focus() override;
  base::Result<AbsolutePoint> Pointer(int x, int y) override;
  base::Result<base::UniqueFd> Frames(const base::Ctx& ctx, int fps, int w, int h) override;
  void Close() override;

 private:
  std::string workerExe_;
  bool listed_ = false;
  std::map<std::string, WinMeta> choices_;
  std::unique_ptr<Win32Window> window_;  // the selection
  std::unique_ptr<WindowCaptureRun> capture_;
  bool captureStarted_ = false;
  bool closed_ = false;
};

}  // namespace tw::desktop
