// The platform-independent half of single-window sharing, shared by every backend that offers
// WindowDesktop: the limits and error texts, tokens and the identity value, the selection trace, the
// capture worker's command line, and the worker's frame loop.
//
// Texts are the system's own and read the same on every platform (viewers and hosts compare some of them),
// even where they name Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tw::desktop {

// Listing and selection limits.
inline constexpr size_t kMaxListedWindows = 32;
inline constexpr int64_t kMaxWindowPixels = 4194304;  // e.g. 2048 x 2048
inline constexpr size_t kMaxTitleUnits = 1024;        // longest title read from the platform
inline constexpr auto kResizeSettle = std::chrono::milliseconds(350);
inline constexpr char kIdentityPrefix[] = "Tidewell.Window.";

// Capture worker limits.
inline constexpr char kWorkerFlag[] = "--capture-window-worker";
inline constexpr size_t kWorkerArgCount = 8;
inline constexpr int kMaxWorkerSide = 8192;
inline constexpr size_t kMaxIdentityName = 200;
inline constexpr int kMaxWorkerFps = 30;
// The agent stops a worker that has delivered nothing for this long, checking once a second.
inline constexpr auto kNoFrameLimit = std::chrono::seconds(8);
inline constexpr auto kWatchdogPeriod = std::chrono::seconds(1);

// Window list and selection.
inline constexpr base::Kind kErrListFirst{"request the authenticated window list first"};
inline constexpr base::Kind kErrSelectionExpired{"window selection expired"};
inline constexpr base::Kind kErrIdentityChanged{"window identity changed"};
inline constexpr base::Kind kErrWindowGone{"selected Windows window closed, hidden or minimized"};
inline constexpr base::Kind kErrWindowPixels{"window requires between two pixels and four million pixels"};
inline constexpr base::Kind kErrAttachIdentity{"cannot attach window identity; check application integrity level"};
inline constexpr base::Kind kErrWatch{"cannot monitor selected window lifetime"};
inline constexpr base::Kind kErrDestroyed{"selected Windows window was destroyed"};
inline constexpr base::Kind kErrChanged{"selected window identity or size changed; reconnect"};
inline constexpr base::Kind kErrFocus{
    "Windows refused window activation or the selected window lost focus; activate it locally and reconnect"};
inline constexpr base::Kind kErrCoordinates{"window coordinates unavailable"};
inline constexpr base::Kind kErrCovered{"selected window is covered; input stopped to protect other windows"};
inline constexpr base::Kind kErrVirtualDesk{"virtual desktop geometry unavailable"};
// "Windows window resize failed: <system text>".
base::Error ResizeFailed(std::string_view why);

// Capture worker, agent side and worker side.
inline constexpr base::Kind kErrFrameSource{"invalid capture frame source"};
inline constexpr base::Kind kErrWorkerArgs{"invalid window worker arguments"};
inline constexpr base::Kind kErrWorkerGeometry{"invalid window worker geometry"};
inline constexpr base::Kind kErrWorkerWindow{"window identity or geometry changed"};
inline constexpr base::Kind kErrWorkerIdentity{"selected window identity expired"};

// What the agent knows of one window. `thread` is the platform's second owner key: the owning thread on
// Windows, the owning X client (the XID's client part) on X11.
struct WinMeta {
  uint64_t handle = 0;
  uint32_t pid = 0;
  uint32_t thread = 0;
  int width = 0;
  int height = 0;
  std::string title;
};

// Both sides from 2 pixels, the product at most kMaxWindowPixels.
bool WindowSizeAllowed(int64_t width, int64_t height);

// 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> NewWindowToken();
// 8 random bytes, little-endian, lowest bit set: never 0.
base::Result<uint64_t> NewIdentityValue();
inline std::string IdentityName(std::string_view token) { return kIdentityPrefix + std::string(token); }

// With TIDEWELL_WINDOW_TRACE exactly "1": "Tidewell window stage: <stage>" on standard error.
void windowTrace(std::string_view stage);

// The capture worker's command line after the program name.
struct WorkerArgs {
  uint64_t handle = 0;
  int64_t pid = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
  std::string identityName;
  uint64_t identityValue = 0;
};
std::vector<std::string> FormatWorkerArgs(const WorkerArgs& a);
// The arguments after the program name, as FormatWorkerArgs writes them (the flag first, then eight).
// Fails with kErrWorkerArgs for a wrong count and kErrWorkerGeometry for values out of range.
base::Result<WorkerArgs> ParseWorkerArgs(const std::vector<std::string>& args);

// Called first thing at program start. nullopt: not a worker, go on. Otherwise the process ran as the
// capture worker (capture is its main loop) and must exit with the given status: 2 for bad arguments,
// 1 when capture failed (its text is written to standard error), 0 otherwise.
std::optional<int> platformWorker(int argc, char** argv, const std::function<base::Error(const WorkerArgs&)>& capture);

// The worker's clock: ticks at start + k * period. A tick that falls due while a frame is being produced
// waits (one at most); further ones are dropped, so a slow application lowers the frame rate instead of
// building a backlog.
class FrameClock {
 public:
  FrameClock(base::Clock::duration period, base::TimePoint start) : period_(period), start_(start), taken_(start) {}
  // When the next frame starts, given that the previous one has just finished at now; the tick is taken.
  base::TimePoint Next(base::TimePoint now);

 private:
  base::Clock::duration period_;
  base::TimePoint start_;
  base::TimePoint taken_;  // the tick the running frame belongs to
};

// One window's pixels for the frame loop.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The identity, size and lifetime checks; an error ends the capture.
  virtual base::Error Valid() = 0;
  // Renders the window into the frame buffer.
  virtual base::Error Render() = 0;
  // The frame buffer: width x height x 4 bytes of bgr0, rows top to bottom.
  virtual std::string_view Pixels() const = 0;
};

// The worker's main loop: at fps frames per second, Valid, Render, Valid, and one write of the whole
// frame to out_fd, until an error (a write error once the agent has closed the pipe). A frame is written
// only if the same window, at the same size, was there before and after rendering.
base::Error RunFrameLoop(FrameSource& source, int fps, int out_fd);

}  // namespace tw::desktop
