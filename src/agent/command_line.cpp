#include "agent/command_line.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "agent/account_command.h"
#include "agent/bridge.h"
#include "agent/config.h"
#include "agent/output.h"
#include "agent/session.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/process.h"
#include "base/stop_signals.h"
#include "desktop/desktop.h"

namespace tw::agent {

namespace {

struct Options {
  std::string config = defaultConfigPath();
  bool localMedia = false;
  bool stdio = false;
  bool serveLocal = false;
  std::string bridgeFile = bridgePath();
  bool check = false;
  bool accountLogin = false;
  bool accountStatus = false;
  bool accountLogout = false;
  std::string accountURL;
  std::string accountState;
  std::string accountName = "Tidewell server";
  bool accountDevelopmentLoopback = false;
};

void writeLine(int fd, const std::string& text) {
  base::FdStream s(fd);
  (void)s.Write(text + "\n");
}

int runCheck(const Config& cfg, Output& out) {
  bool ffmpeg = base::LookPath(cfg.ffmpeg).ok();
  nlohmann::json report = {{"platform", std::string(desktop::PlatformName())},
                           {"architecture", "amd64"},
                           {"ffmpeg", ffmpeg},
                           {"captureValidated", false}};
  auto desk = desktop::NewDesktop(desktop::Options{cfg.display});
  if (desk.ok()) {
    auto [w, h] = (*desk)->Size();
    report["desktop"] = true;
    report["width"] = w;
    report["height"] = h;
  } else {
    report["desktop"] = false;
    report["error"] = desk.error().message();
  }
  (void)out.emit(report);
  if (desk.ok()) (*desk)->Close();
  return ffmpeg && desk.ok() ? 0 : 2;
}

}  // namespace

int runAgent(int argc, char** argv) {
  // A window capture worker is this program started again by a session; it does nothing else.
  if (auto status = desktop::RunPlatformWorker(argc, argv)) return *status;

  // Block the termination signals before any thread exists, so only the signal watch sees them.
  base::BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);

  Options o;
  base::FlagSet flags("tidewell-stream-server");
  flags.String("config", &o.config, "configuration file");
  flags.Bool("local-media", &o.localMedia,
             "operator-only stdio media on ephemeral IPv4 loopback; no interactive proxy");
  flags.Bool("stdio", &o.stdio, "run the SSH stdin/stdout protocol (default)");
  flags.Bool("serve-local", &o.serveLocal,
             "run in the interactive desktop; SSH stdio clients proxy through a private loopback bridge");
  flags.String("bridge-file", &o.bridgeFile, "private per-user interactive bridge discovery file");
  flags.Bool("check", &o.check, "report backend and encoder readiness without starting a session");
  flags.Bool("account-login", &o.accountLogin, "sign in through the Tidewell website");
  flags.Bool("account-status", &o.accountStatus, "verify saved account access");
  flags.Bool("account-logout", &o.accountLogout, "revoke this server account credential");
  flags.String("account-url", &o.accountURL, "Tidewell HTTPS account service origin");
  flags.String("account-state", &o.accountState, "private account identity file (protected per user on Linux)");
  flags.String("account-name", &o.accountName, "name shown in the account device list");
  flags.Bool("account-development-loopback", &o.accountDevelopmentLoopback, "HTTP literal loopback fixture only");
  flags.ParseOrExit(argc, argv);

  // The account heartbeat writes here for the life of the process.
  static base::FdStream stderrStream(STDERR_FILENO);
  int actions = int(o.accountLogin) + int(o.accountStatus) + int(o.accountLogout);
  if (actions > 0) {
    if (actions != 1) {
      writeLine(STDERR_FILENO, "Choose one account action");
      return 1;
    }
    AccountCommandOptions ao;
    ao.action = o.accountLogin ? "login" : o.accountStatus ? "status" : "logout";
    ao.url = o.accountURL;
    ao.state = o.accountState;
    ao.name = o.accountName;
    ao.development_loopback = o.accountDevelopmentLoopback;
    auto root = base::Context::Background();
    base::StopSignals signals(root);
    if (base::Error err = agentAccount(root, ao, stderrStream)) {
      writeLine(STDERR_FILENO, err.message());
      return 1;
    }
    return 0;
  }

  if (o.serveLocal && !o.accountState.empty()) {
    startAgentAccountHeartbeat(o.accountState, o.accountDevelopmentLoopback, stderrStream);
  }

  auto loaded = loadConfig(o.config);
  if (!loaded.ok()) {
    writeLine(STDERR_FILENO, loaded.error().message());
    return 1;
  }
  Config cfg = std::move(*loaded);

  base::FdStream stdoutStream(STDOUT_FILENO);
  Output out(stdoutStream);
  if (o.check) return runCheck(cfg, out);

  auto root = base::Context::Background();
  base::FdStream stdinStream(STDIN_FILENO);
  // Closing our view of standard input ends a read that is blocked on it.
  root->Done().OnFire([&stdinStream] { stdinStream.Interrupt(); });
  base::Error err;
  bool proxiedFailure = false;
  {
    base::StopSignals signals(root);
    if (o.localMedia) {
      if (o.serveLocal) {
        writeLine(STDERR_FILENO, "local-media cannot use interactive proxy");
        return 1;
      }
      cfg.localMedia = true;
      err = serve(root, cfg, stdinStream, out);
    } else if (o.serveLocal) {
      err = serveLocal(root, o.bridgeFile, cfg);
    } else {
      struct stat st;
      if (!o.bridgeFile.empty() && ::stat(o.bridgeFile.c_str(), &st) == 0) {
        err = proxyBridge(root, o.bridgeFile, stdinStream, stdoutStream, &proxiedFailure);
      } else if (!o.bridgeFile.empty() && errno != ENOENT) {
        err = base::ErrnoError("stat " + o.bridgeFile, errno);
      } else {
        err = serve(root, cfg, stdinStream, out);
      }
    }
    root->Cancel();
  }
  if (err) {
    (void)out.emit(nlohmann::json{{"error", err.message()}});
    return 1;
  }
  // The interactive agent's session failed and its error line has been relayed already.
  return proxiedFailure ? 1 : 0;
}

}  // namespace tw::agent
