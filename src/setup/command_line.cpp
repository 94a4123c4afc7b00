#include "setup/command_line.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/json.h"
#include "setup/browser.h"
#include "setup/install.h"
#include "setup/languages.h"
#include "setup/web.h"

namespace tw::setup {

namespace {

constexpr auto kPageLifetime = std::chrono::minutes(30);

int fail(const std::string& message) {
  base::FdStream err(STDERR_FILENO);
  (void)err.Write("Solvane setup: " + message + "\n");
  return 1;
}

// Ends the root context on SIGINT or SIGTERM. The signals must be blocked in every thread before this
// starts; they are read from a signalfd here.
class SignalWatch {
 public:
  explicit SignalWatch(base::Ctx root) : root_(std::move(root)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        signalfd_siginfo info;
        if (::read(fd_.get(), &info, sizeof info) == sizeof info) root_->Cancel();
      }
    });
  }
  ~SignalWatch() {
    stop_.Fire();
    thread_.join();
  }

 private:
  base::Ctx root_;
  base::UniqueFd fd_;
  base::Signal stop_;
  std::thread thread_;
};

base::Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return base::Error("getcwd failed");
  return cleanPath(std::string(buf) + "/" + p);
}

}  // namespace

base::Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return base::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

int runSetup(int argc, char** argv) {
  (void)setupCatalogue();  // a catalogue that does not decode stops the program here

  std::string source, destination;
  bool open = false, web = false, install = false;
  base::FlagSet flags("solvane-host-setup");
  flags.String("source", &source, "Complete extracted Solvane host bundle");
  flags.String("destination", &destination, "Installation parent directory (default: per-user application data)");
  flags.Bool("open", &open, "Open the local setup page in your default browser; requires --web");
  flags.Bool("web", &web, "Serve the installation page on a private loopback URL until interrupted");
  flags.Bool("install", &install, "Copy into a new version directory; default only verifies and previews");
  std::vector<std::string> rest = flags.ParseOrExit(argc, argv);

  if (!rest.empty() || source.empty()) return fail("--source is required; use --help");
  if (open && !web) return fail("--open requires --web");
  if (web && install) return fail("choose --web or --install");

  if (destination.empty()) {
    auto dir = userConfigDir();
    if (!dir.ok()) return fail("cannot determine your application-data directory");
    destination = *dir + "/Solvane/Host/Versions";
  }
  auto src = absolutePath(source);
  if (!src.ok()) return fail("invalid source path");
  auto dst = absolutePath(destination);
  if (!dst.ok()) return fail("invalid destination path");

  auto plan = Inspect(*src, *dst, std::string(kHostPlatform));
  if (!plan.ok()) return fail(plan.error().message());

  base::FdStream out(STDOUT_FILENO);
  if (web) {
    // Blocked before any thread starts, so that only the signal watch receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    auto root = base::Context::Background();
    base::Error err;
    {
      SignalWatch signals(root);
      Opener opener;
      if (open) opener = [](const std::string& url) { return DefaultBrowserOpener().Open(url); };
      err = ServeSetupAndOpen(root, *plan, out, kPageLifetime, opener);
    }
    if (err) return fail(err.message());
    return 0;
  }

  bool installed = false;
  if (install) {
    if (base::Error err = Install(*plan)) return fail(err.message());
    installed = true;
  }
  nlohmann::ordered_json result;
  result["plan"] = plan->ToJSON();
  result["installed"] = installed;
  result["started"] = false;
  result["systemSettingsChanged"] = false;
  result["publisherSignatureVerified"] = false;
  if (out.Write(base::EncodeCompact(result) + "\n")) return fail("cannot write installation result");
  return 0;
}

}  // namespace tw::setup
