// One application window of the Windows desktop (windowsWindow): its facts, the identity property that
// binds it to the session, the lifetime watch and the validity check that guards every frame and input.
//
// Threads: the owner calls everything; the watch runs on a dedicated system thread of its own (a WinEvent
// hook is served by the message loop of the thread that installed it) and only sets `dead`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/window_common.h"
#include "desktop/windows/input.h"

namespace tw::desktop {

// The current facts of a window, or "selected Windows window closed, hidden or minimized" / the pixel
// limits' error when it may not be used.
base::Result<WinMeta> windowMeta(uint64_t handle);

// The windows a viewer may choose, front to back (EnumWindows order): at most kMaxListedWindows, each with
// a title, usable by windowMeta and not of process self. choices receives each under a fresh token.
base::Result<std::vector<WindowInfo>> listWindows(uint32_t self, std::map<std::string, WinMeta>* choices);

class Win32Window {
 public:
  explicit Win32Window(const WinMeta& meta) : meta_(meta) {}
  ~Win32Window() { close(); }
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  const WinMeta& meta() const { return meta_; }
  // Writes a fresh identity property "Tidewell.Window.<token>" (SetPropW); this object then owns it.
  base::Error attachIdentity(const std::string& token);
  // Takes an identity written by another process (the agent, for its capture worker), without owning it.
  void adoptIdentity(const std::string& name, uint64_t value);
  const std::string& identityName() const { return identityName_; }
  uint64_t identityValue() const { return identityValue_; }
  // GetPropW of the name gives exactly the value (never 0); false while no name is set.
  bool identityMatches() const;
  // Not destroyed, identity present, and the same process, thread and size as meta.
  base::Result<WinMeta> valid() const;
  // Starts the lifetime watch (an EVENT_OBJECT_DESTROY hook on the window's process); returns once the
  // hook is in place, or "cannot monitor selected window lifetime".
  base::Error watch();
  const std::atomic<bool>& dead() const { return dead_; }
  // Stops the watch, then removes the identity if this object attached it and it is still the window's.
  void close();

  // windowFocus: valid, and the window is the foreground window.
  base::Error focus() const;
  // windowPointer: focus, then the client point (x, y) on the screen must show this window (not one above
  // it); the point normalised over the virtual desktop, for MOUSEEVENTF_VIRTUALDESK.
  base::Result<AbsolutePoint> pointer(int x, int y) const;
  // Asks for a client area of width x height (the application may keep its own limits), then waits for it
  // to settle and takes the window's size as it is into meta.
  base::Error resize(int width, int height);

 private:
  void runWatch(std::atomic<int>* result);

  WinMeta meta_;
  std::string identityName_;
  std::u16string identityWide_;
  uint64_t identityValue_ = 0;
  bool ownsIdentity_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<bool> watchStop_{false};
  std::thread watch_;
};

}  // namespace tw::desktop
