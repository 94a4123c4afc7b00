// The capture worker of a selected window: a second copy of the agent that renders the window's own
// pixels (XComposite: they stay complete while other windows cover it) at the session's frame rate and
// writes them as raw bgr0 frames on its standard output, which the agent passes on to the encoder.
//
// Lifetime on Linux, in place of a job object that kills on close: the worker gets SIGKILL when the
// agent's spawning thread ends (parent-death signal) and leads a process group of its own, which is
// killed as a whole once the worker has exited, so nothing it started can stay behind.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "desktop/window_common.h"

namespace tw::base {
class Process;
}

namespace tw::desktop {

// The agent's side of one worker run: the worker process, the task that notices its exit, and the pump
// that moves its frames into the encoder's input (splice, no copy) while it watches for the no-frame limit.
class CaptureRun {
 public:
  struct Spec {
    std::string exe;                          // the agent's own executable
    WorkerArgs args;                          // its eight arguments
    std::string display;                      // given to the worker as DISPLAY
    const std::atomic<bool>* dead = nullptr;  // the window's lifetime flag (set by the agent's watch)
  };
  // Starts the worker, tied to ctx (cancelling ctx kills it). *encoderInput receives the read end of the
  // frame stream; it ends when the worker ends, the watchdog stops it, or ctx ends.
  static base::Result<std::unique_ptr<CaptureRun>> Start(const base::Ctx& ctx, const Spec& how,
                                                         base::UniqueFd* encoderInput);
  ~CaptureRun();
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;

  // Stops the worker; safe to call more than once and from any thread.
  void Cancel();
  // Waits until the worker has been reaped and the pump has ended (captureDone).
  void Wait();
  int workerPid() const { return pid_; }

 private:
  CaptureRun() = default;
  void pump(base::UniqueFd in, base::UniqueFd out, const std::atomic<bool>* dead);

  base::Ctx ctx_;
  std::unique_ptr<base::Process> proc_;
  int pid_ = 0;
  std::thread exit_;
  std::thread pump_;
  base::Signal done_;
};

// The agent's executable, for starting the worker.
base::Result<std::string> ownExecutable();

// The worker's main loop (captureWindowsWindow's X11 form): opens $DISPLAY, checks that the window is the
// one the arguments describe and carries the identity, watches it, and streams frames to standard output
// until a check or a write fails.
base::Error captureX11Window(const WorkerArgs& args);

}  // namespace tw::desktop
