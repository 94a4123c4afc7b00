// The agent's side of one capture worker run on Windows: the worker process (a second copy of the agent
// with the eight worker arguments) in a kill-on-close job, the task that notices its exit, the pump that
// moves its frames into the encoder's input, and the watchdog that stops a worker that delivers nothing
// for kNoFrameLimit or whose window was destroyed.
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
#include "desktop/windows/win32/capture_job.h"

namespace tw::desktop {

class WindowCaptureRun {
 public:
  struct Spec {
    std::string exe;                          // the agent's own executable (UTF-8)
    WorkerArgs args;                          // its eight arguments
    const std::atomic<bool>* dead = nullptr;  // the window's lifetime flag
  };
  // Starts the worker, tied to ctx (cancelling ctx stops it). *encoderInput receives the read end (a C
  // runtime descriptor) of the frame stream; it ends when the worker ends, the watchdog stops it, or ctx ends.
  static base::Result<std::unique_ptr<WindowCaptureRun>> Start(const base::Ctx& ctx, const Spec& how,
                                                               base::UniqueFd* encoderInput);
  ~WindowCaptureRun();
  WindowCaptureRun(const WindowCaptureRun&) = delete;
  WindowCaptureRun& operator=(const WindowCaptureRun&) = delete;

  // Stops the worker; safe to call more than once and from any thread.
  void Cancel();
  // Waits until the worker has ended and the pump and watchdog have stopped (captureDone).
  void Wait();
  uint32_t workerPid() const { return pid_; }

 private:
  WindowCaptureRun() = default;
  void pump(int out_fd);
  void watchdog(const std::atomic<bool>* dead);

  base::Ctx ctx_;
  CaptureJob job_;
  void* process_ = nullptr;     // HANDLE
  void* workerRead_ = nullptr;  // HANDLE: the worker's standard output
  uint32_t pid_ = 0;
  base::TimePoint origin_;
  std::atomic<int64_t> last_{0};  // nanoseconds from origin_ to the end of the last read with data
  std::thread exit_;
  std::thread pump_;
  std::thread watchdog_;
  base::Signal done_;
  std::once_flag waited_;
};

// The agent's executable, for starting the worker.
base::Result<std::string> ownExecutableWindows();

}  // namespace tw::desktop
