// A real window manager (Debian's openbox) on a test X server, for the window tests that need one.
//
//   auto wm = tw::test::WindowManager::Start(xvfb->display(), dir.path());
//
// Start returns once the manager has announced itself (EWMH _NET_SUPPORTING_WM_CHECK). It runs with a
// private configuration directory and no session manager, and it is killed and reaped, by its PID, when
// the object is destroyed (and also when the thread that started it ends).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace tw::test {

class WindowManager {
 public:
  static base::Result<std::unique_ptr<WindowManager>> Start(const std::string& display, const std::string& home);
  ~WindowManager() = default;
  int pid() const { return proc_->pid(); }

 private:
  std::unique_ptr<base::Process> proc_;
};

}  // namespace tw::test
