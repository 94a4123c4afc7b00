// The selected-window half of the Windows desktop, behind a seam: in the Windows build the system's
// windows (win32/win32_window_mode.cpp), in the unit suites a recording fake. The desktop owns one per
// listing and decides what input it may send; this half answers which window and where.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "desktop/desktop.h"
#include "desktop/windows/input.h"

namespace tw::desktop {

class WindowMode {
 public:
  virtual ~WindowMode() = default;
  // The windows a viewer may choose; their tokens are valid for this object only.
  virtual base::Result<std::vector<WindowInfo>> List() = 0;
  // Selects, optionally resizes and raises the window; its client size as the application accepted it.
  virtual base::Result<Desktop::Dimensions> Select(const std::string& token, int width, int height) = 0;
  // windowFocus: the selected window is still the same and in front.
  virtual base::Error Focus() = 0;
  // windowPointer: Focus, then the uncovered client point, normalised over the virtual desktop.
  virtual base::Result<AbsolutePoint> Pointer(int x, int y) = 0;
  // The capture worker's frames of w x h at fps, once per selection.
  virtual base::Result<base::UniqueFd> Frames(const base::Ctx& ctx, int fps, int w, int h) = 0;
  // Stops the capture and the watch and removes the identity; called once.
  virtual void Close() = 0;
};

using WindowModeFactory = std::function<std::unique_ptr<WindowMode>()>;

}  // namespace tw::desktop
