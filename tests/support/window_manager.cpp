#include "support/window_manager.h"

#include <thread>

#include "desktop/x11/x11_window.h"
#include "desktop/x11/x_connection.h"

#include <X11/Xlib.h>  // last: its macros clash with other headers

extern char** environ;

namespace tw::test {

base::Result<std::unique_ptr<WindowManager>> WindowManager::Start(const std::string& display, const std::string& home) {
  auto path = base::LookPath("openbox");
  if (!path.ok()) return base::Error("cannot run openbox (is it installed?)");
  base::ProcessSpec ps;
  ps.path = *path;
  ps.args = {"--sm-disable"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/config");
  env.push_back("XDG_CACHE_HOME=" + home + "/cache");
  ps.env = env;
  ps.kill_with_parent = true;
  auto proc = base::Process::Spawn(ps);
  if (!proc.ok()) return proc.error();
  std::unique_ptr<WindowManager> wm(new WindowManager());
  wm->proc_ = std::move(*proc);
  auto conn = desktop::XConnection::Open(display);
  if (!conn.ok()) return conn.error();
  const auto deadline = base::Clock::now() + std::chrono::seconds(10);
  while (!desktop::windowManagerRuns(**conn)) {
    if (base::Clock::now() >= deadline || wm->proc_->TryWait()) return base::Error("openbox did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // It announces itself before it is done starting up; once it has taken in a window of ours (reparented
  // it into a frame), it handles the windows the tests make without delay.
  // A window mapped during its start-up can be missed for good, so each probe gets a few seconds.
  Display* dpy = (*conn)->display();
  bool managed = false;
  const auto probeDeadline = base::Clock::now() + std::chrono::seconds(30);
  while (!managed && base::Clock::now() < probeDeadline) {
    const Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(dpy, probe, StructureNotifyMask);
    XMapWindow(dpy, probe);
    XFlush(dpy);
    const auto giveUp = base::Clock::now() + std::chrono::seconds(2);
    while (!managed && base::Clock::now() < giveUp) {
      while (!managed && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        managed = ev.type == ReparentNotify && ev.xreparent.window == probe;
      }
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(dpy, probe);
    (void)(*conn)->Sync("window manager probe");
  }
  if (!managed) return base::Error("openbox never managed a window");
  return wm;
}

}  // namespace tw::test
