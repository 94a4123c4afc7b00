// The stream agent's platform seam: what a session needs of the screen and of input injection.
//
// Call order within one session: NewDesktop; for a window session Windows and SelectWindow; Size;
// Capture while building the encoder command; Frames; then Pointer, Key and Text as control messages
// arrive; Close once at the end. All calls come from one task at a time (the session task, then the
// control task), so implementations need no locking of their own. After Close the object is not used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tw::desktop {

struct WindowInfo {
  std::string token;  // opaque; valid until the next Windows call
  std::string title;
  int width = 0;
  int height = 0;
};

// One monitor of the screen, in screen pixels.
struct MonitorInfo {
  std::string name;  // the platform's own name, matched exactly
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// A session asked for a monitor the desktop does not have.
inline constexpr base::Kind kErrUnknownMonitor{"unknown monitor"};

class WindowDesktop;

// The desktop's text clipboard, shared with a viewer that asked for it. It runs on a connection and thread
// of its own, beside the Desktop calls; Set may be called from any one task at a time.
class Clipboard {
 public:
  // The largest text that crosses in either direction, in UTF-8 bytes.
  static constexpr size_t kMaxText = 1 << 20;
  // Called on the clipboard's own thread with the text (valid UTF-8, at most kMaxText bytes) of another
  // application that took the clipboard; it must only hand the text on, never block for long.
  using OnChange = std::function<void(std::string text)>;

  virtual ~Clipboard() = default;
  // Makes text (valid UTF-8, at most kMaxText bytes) the desktop's clipboard; returns once that is queued.
  virtual void Set(std::string text) = 0;
  // Stops the thread and gives up the selection; nothing is called back afterwards.
  virtual void Close() = 0;
};

inline constexpr base::Kind kErrNoClipboard{"clipboard sharing is not available on this platform"};

class Desktop {
 public:
  virtual ~Desktop() = default;

  struct Dimensions {
    int width = 0;
    int height = 0;
  };
  // Size in pixels of the capture source (the screen, or the selected window); both greater than 0.
  virtual Dimensions Size() const = 0;
  // FFmpeg input arguments that capture the source at fps frames per second.
  virtual std::vector<std::string> Capture(int fps) = 0;
  // Moves to (x, y) in source pixels (already clamped by the caller) and applies the 5-bit button mask:
  // bits 0..2 are held buttons (pressed/released on change), bits 3 and 4 give one wheel notch up/down
  // when they go from clear to set.
  virtual base::Error Pointer(int x, int y, int buttons) = 0;
  // Presses or releases one key, named by its X keysym.
  virtual base::Error Key(uint32_t keysym, bool down) = 0;
  // Types text (valid UTF-8 without NUL, checked by the caller) character by character, calling progress
  // once per character; stops with ctx's error when ctx ends.
  virtual base::Error Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) = 0;
  // Releases every key and button still held and ends any window capture.
  virtual void Close() = 0;
  // Waits until the desktop is gone for good (its display server ended) and returns that error, or returns
  // none once ctx ends. Unlike the calls above it runs on a task of its own beside them, so that a session
  // learns of a lost desktop while nobody sends input (capture may go on showing the last picture). It
  // touches no state the other calls use. The default has no such loss to report.
  virtual base::Error WatchLoss(const base::Context& ctx) {
    ctx.Done().Wait();
    return base::Error();
  }

  // The screen's monitors, in the platform's order. A backend without a notion of monitors answers one that
  // covers the whole screen (WholeScreen).
  virtual std::vector<MonitorInfo> Monitors() { return {WholeScreen()}; }
  // Narrows the capture source to the named monitor of Monitors (never called in a window session): from
  // then on Size is the monitor's size, Capture covers only the monitor, and Pointer positions are pixels of
  // the monitor. An unknown name fails with kErrUnknownMonitor and changes nothing.
  virtual base::Error SelectMonitor(const std::string& name) {
    for (const MonitorInfo& m : Monitors()) {
      if (m.name == name && m.x == 0 && m.y == 0 && m.width == Size().width && m.height == Size().height) {
        return base::Error();
      }
    }
    return base::Error(kErrUnknownMonitor);
  }

  // The optional single-window interface, or nullptr when the backend has none.
  virtual WindowDesktop* Windows() { return nullptr; }

  // Starts sharing the clipboard; onChange receives what other applications copy from then on (and what
  // they hold at the start). In a window session (after SelectWindow) only the selected window's own
  // application is listened to. The default has no clipboard.
  virtual base::Result<std::unique_ptr<Clipboard>> OpenClipboard(Clipboard::OnChange onChange) {
    (void)onChange;
    return kErrNoClipboard;
  }

 protected:
  // The whole screen as the one monitor, named "screen".
  MonitorInfo WholeScreen() const { return {"screen", 0, 0, Size().width, Size().height, true}; }
};

class WindowDesktop {
 public:
  virtual ~WindowDesktop() = default;
  // The windows a viewer may choose; a new call replaces the tokens of an earlier one.
  virtual base::Result<std::vector<WindowInfo>> List() = 0;
  // Makes the window with that token the capture source; with width and height both > 0 it first resizes
  // the window's client area. Afterwards Size gives the window's size.
  virtual base::Error SelectWindow(const std::string& token, int width, int height) = 0;
  // A readable fd of raw frames of the selected window (becomes FFmpeg's standard input), or an invalid fd
  // when no window is selected.
  virtual base::Result<base::UniqueFd> Frames(const base::Ctx& ctx, int fps) = 0;
};

struct Options {
  std::string display;  // X display name; empty means $DISPLAY
};

// Opens the interactive desktop, or fails with a clear error naming what it tried.
base::Result<std::unique_ptr<Desktop>> NewDesktop(const Options& options);

// Called first thing at program start. A value means the process was started as a window capture worker,
// has done its work, and must exit with that status; nullopt means it is an ordinary run.
std::optional<int> RunPlatformWorker(int argc, char** argv);

// The platform name reported in session responses and readiness reports.
std::string_view PlatformName();

}  // namespace tw::desktop
