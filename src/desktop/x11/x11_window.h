// One application window of the X screen as the capture source: listing, the identity binding, the
// lifetime watch and the checks that guard every frame and every input.
//
// X11 forms of the window facilities:
//  - top-level application windows: the window manager's _NET_CLIENT_LIST(_STACKING) when one runs (checked
//    through _NET_SUPPORTING_WM_CHECK), else the root's children; override-redirect and input-only windows,
//    desktop and dock windows are never offered;
//  - owner: _NET_WM_PID for the process, the XID's client part for the owning connection;
//  - visible and not minimised: map state IsViewable and no _NET_WM_STATE_HIDDEN;
//  - title: _NET_WM_NAME (UTF-8), else WM_NAME;
//  - identity: an X property of our own, named "Tidewell.Window.<token>", holding the 64-bit value as two
//    CARDINALs (low word first); it dies with the window, so a new window under a reused XID lacks it;
//  - lifetime: DestroyNotify/UnmapNotify through StructureNotifyMask, on a connection of the watch's own;
//  - focus: the input focus (XGetInputFocus) is the window or inside it;
//  - covered: another viewable root child above the window's top-level (its frame under a window manager)
//    in the stacking order (XQueryTree) contains the point, or the point is off the screen.
//
// Threads: the owner (the desktop's session, then its control task) calls everything but the watch's own
// thread, which only sets `dead` and `unmapped`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "desktop/desktop.h"
#include "desktop/window_common.h"

typedef struct _XDisplay Display;

namespace tw::desktop {

class XConnection;
class CaptureRun;

// The current facts of one window, or why it may not be offered or used.
base::Result<WinMeta> windowMeta(XConnection& conn, uint64_t handle);

// The XID's client part: every resource of one X connection shares it.
uint32_t ClientPart(Display* dpy, uint64_t handle);

// Whether a window manager runs on the display (EWMH _NET_SUPPORTING_WM_CHECK).
bool windowManagerRuns(XConnection& conn);

class X11Window {
 public:
  // conn stays the owner's; display is opened again by the watch.
  X11Window(XConnection& conn, std::string display);
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  // Fills choices and returns the listing: front to back, at most kMaxListedWindows, skipping windows of
  // process self, windows without a title and those windowMeta refuses.
  base::Result<std::vector<WindowInfo>> list(uint32_t self);
  const std::map<std::string, WinMeta>& choices() const { return choices_; }

  void setMeta(const WinMeta& m) { meta_ = m; }
  const WinMeta& meta() const { return meta_; }
  // Writes a fresh identity property named after the token; this object then owns it.
  base::Error attachIdentity(const std::string& token);
  // Takes an identity written by another process (the capture worker), without owning it.
  void adoptIdentity(const std::string& name, uint64_t value);
  const std::string& identityName() const { return identityName_; }
  uint64_t identityValue() const { return identityValue_; }
  bool identityMatches();
  // Not destroyed, identity present, and the same owner and size as meta.
  base::Result<WinMeta> valid();
  // Starts the lifetime watch; returns once it watches (or failed).
  base::Error watch();
  const std::atomic<bool>& dead() const { return dead_; }
  // Stops the capture and the watch, then removes the identity if it is ours and still on this window.
  void close();

  // windowFocus: valid, and the input focus is the window or inside it.
  base::Error focus();
  // windowPointer: focus, then the window point (x, y) on the screen, uncovered; root coordinates.
  base::Result<std::pair<int, int>> pointer(int x, int y);
  // Raises and focuses: _NET_ACTIVE_WINDOW through the window manager, else XRaiseWindow and
  // XSetInputFocus. Whether it worked shows in focus().
  base::Error activate();
  // Asks for a client area of width x height (the window manager may keep the application's limits).
  base::Error resize(int width, int height);

  // The capture worker of this selection (the agent's side), at most one.
  void setCapture(std::unique_ptr<CaptureRun> run);
  bool captureStarted() const { return captureStarted_; }

 private:
  void runWatch(XConnection* wc, uint64_t handle, int stopFd);

  XConnection& conn_;
  std::string display_;
  std::map<std::string, WinMeta> choices_;
  WinMeta meta_;
  std::string identityName_;
  uint64_t identityValue_ = 0;
  unsigned long identityAtom_ = 0;
  bool ownsIdentity_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<bool> unmapped_{false};  // hidden since the watch began: never valid again
  base::UniqueFd watchStop_;           // eventfd; written to end the watch
  std::thread watch_;
  std::unique_ptr<CaptureRun> capture_;
  bool captureStarted_ = false;
  bool closed_ = false;
};

}  // namespace tw::desktop
