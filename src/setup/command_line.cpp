/*
 * Takes the setup command from its flags to an exit status. It refuses contradictory flags, makes
 * both paths absolute and has Inspect turn the bundle into a verified plan. That plan then goes
 * one of three ways: to the served page, to Install, or straight into the printed result.
 * Inspection comes before the modes part, so neither the page nor the copy starts from a bundle
 * that failed it.
 */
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
#include "base/paths.h"
#include "base/stop_signals.h"
#include "setup/browser.h"
#include "setup/install.h"
#include "setup/languages.h"
#include "setup/web.h"

namespace tw::setup {

namespace {

constexpr auto kPageLifetime = std::chrono::minutes(30);

// Returns the exit status, so callers can print and leave in one statement. A failed write is
// ignored because no other channel is left.
int fail(const std::string& message) {
  base::FdStream err(STDERR_FILENO);
  (void)err.Write("Solvane setup: " + message + "\n");
  return 1;
}

// Absolute and relative paths both go through CleanPath, since Inspect refuses a path that
// CleanPath would still change. Links are not resolved here.
base::Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return base::Error("getcwd failed");
  return base::CleanPath(std::string(buf) + "/" + p);
}

}  // namespace

int runSetup(int argc, char** argv) {
  (void)setupCatalogue();  // a catalogue that does not decode stops the program here
  // A closed output is reported as a failed write, not ended by a signal.
  std::signal(SIGPIPE, SIG_IGN);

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
    auto dir = base::UserConfigDir();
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
    base::BlockStopSignals();
    auto root = base::Context::Background();
    base::Error err;
    {
      base::StopSignals signals(root);
      // Stays empty without --open, and is passed on in that state.
      Opener opener;
      if (open) opener = [](const std::string& url) { return DefaultBrowserOpener().Open(url); };
      err = ServeSetupAndOpen(root, *plan, out, kPageLifetime, opener);
    }
    if (err) return fail(err.message());
    return 0;
  }

  bool installed = false;
  if (install) {
    // Install inspects the bundle again, so time spent between planning and copying does not
    // matter.
    if (base::Error err = Install(*plan)) return fail(err.message());
    installed = true;
  }
  nlohmann::ordered_json result;
  result["plan"] = plan->ToJSON();
  result["installed"] = installed;
  // The remaining flags are constant: this path copies and compares hashes, but starts nothing and
  // checks no publisher signature.
  result["started"] = false;
  result["systemSettingsChanged"] = false;
  result["publisherSignatureVerified"] = false;
  // After --install, the exit status can be 1 here although the version directory is already in
  // place.
  if (out.Write(base::EncodeCompact(result) + "\n")) return fail("cannot write installation result");
  return 0;
}

}  // namespace tw::setup
