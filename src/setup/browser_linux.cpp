#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/process.h"
#include "setup/browser.h"

extern char** environ;

namespace tw::setup {

namespace {

constexpr auto kOpenerWait = std::chrono::seconds(5);

// The browser may outlive this program, so xdg-open is not a base::Process (which ends its child with it):
// it starts with a clean signal mask, standard streams on /dev/null, and no other descriptor of ours.
class XdgOpener : public BrowserOpener {
 public:
  base::Error Open(const std::string& url) override {
    auto path = base::LookPath("xdg-open");
    if (!path.ok()) return kErrBrowserUnavailable;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; fd++) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::string arg0 = "xdg-open";
    char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return kErrBrowserUnavailable;

    auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? base::Error() : base::Error(kErrBrowserUnavailable);
      }
      if (r < 0 && errno != EINTR) return kErrBrowserUnavailable;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running with the browser in its foreground: reap it whenever it ends.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return base::Error();
  }
};

}  // namespace

BrowserOpener& DefaultBrowserOpener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace tw::setup
