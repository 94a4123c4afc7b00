#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "desktop/x11/x_connection.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tw::test {

namespace {

constexpr int kFirstDisplay = 90;
constexpr int kDisplays = 110;  // :90 .. :199
constexpr auto kStartTimeout = std::chrono::seconds(10);

// Waits (bounded) for the child to exit; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds within, int* status) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillAndReap(pid_t pid) {
  int status = 0;
  kill(pid, SIGTERM);
  if (Reap(pid, std::chrono::seconds(5), &status)) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool DisplayTaken(int n) {
  struct stat st;
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  return stat(lock.c_str(), &st) == 0 || stat(sock.c_str(), &st) == 0;
}

// Reads what Xvfb writes on -displayfd: its display number and a newline once it accepts connections.
// Empty on EOF (the server exited) or timeout.
std::string ReadReady(int fd, std::chrono::steady_clock::time_point until) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const int offset = static_cast<int>(getpid() % kDisplays);
  for (int i = 0; i < kDisplays; ++i) {
    const int n = kFirstDisplay + (offset + i) % kDisplays;
    if (DisplayTaken(n)) continue;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
    base::UniqueFd rd(fds[0]), wr(fds[1]);
    base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return base::ErrnoError("open /dev/null", errno);

    const std::string name = ":" + std::to_string(n);
    std::vector<std::string> args = {"Xvfb",     name,        "-screen", "0",          screen,
                                     "-noreset", "-nolisten", "tcp",     "-displayfd", "3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return base::ErrnoError("fork", errno);
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      sigset_t all;
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
      // A test process that dies without its destructors (a crash, a ctest timeout) takes its server along.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(devnull.get(), 0);
      dup2(devnull.get(), 1);
      dup2(devnull.get(), 2);
      if (wr.get() == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(wr.get(), 3);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    wr.Reset();
    const std::string ready = ReadReady(rd.get(), std::chrono::steady_clock::now() + kStartTimeout);
    if (ready == std::to_string(n)) {
      // Belt and braces: the server must take a client before tests rely on it.
      if (auto probe = desktop::XConnection::Open(name); probe.ok()) {
        return std::unique_ptr<Xvfb>(new Xvfb(pid, name, width, height));
      }
    }
    int status = 0;
    if (!Reap(pid, std::chrono::milliseconds(200), &status)) {
      KillAndReap(pid);
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return base::Error("cannot run Xvfb (is it installed?)");
    // Most likely another process took this display first; try the next one.
  }
  return base::Error("Xvfb did not start on any display from :90 to :199");
}

base::Error Xvfb::SetMonitors(const std::vector<TestMonitor>& monitors) {
  auto conn = desktop::XConnection::Open(display_);
  if (!conn.ok()) return conn.error();
  Display* dpy = (*conn)->display();
  const Window root = DefaultRootWindow(dpy);
  int n = 0;
  if (XRRMonitorInfo* old = XRRGetMonitors(dpy, root, False, &n)) {
    std::vector<Atom> names;
    for (int i = 0; i < n; ++i) {
      if (!old[i].automatic) names.push_back(old[i].name);
    }
    XRRFreeMonitors(old);
    for (Atom a : names) XRRDeleteMonitor(dpy, root, a);
  }
  // The server reports a monitor of its own for every output no set monitor claims: the first monitor
  // claims them all.
  std::vector<RROutput> outputs;
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
    outputs.assign(res->outputs, res->outputs + res->noutput);
    XRRFreeScreenResources(res);
  }
  for (size_t k = 0; k < monitors.size(); ++k) {
    const TestMonitor& m = monitors[k];
    const int claimed = k == 0 ? static_cast<int>(outputs.size()) : 0;
    XRRMonitorInfo* info = XRRAllocateMonitor(dpy, claimed);
    for (int i = 0; i < claimed; ++i) info->outputs[i] = outputs[i];
    info->name = XInternAtom(dpy, m.name.c_str(), False);
    info->primary = m.primary;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width * 254 / 960;  // millimetres at 96 dpi
    info->mheight = m.height * 254 / 960;
    XRRSetMonitor(dpy, root, info);
    XRRFreeMonitors(info);
  }
  return (*conn)->Sync("XRandR monitors");
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  KillAndReap(pid_);
  pid_ = -1;
}

}  // namespace tw::test
