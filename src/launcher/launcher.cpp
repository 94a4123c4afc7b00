#include "launcher/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/identity.h"
#include "base/crypto.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/private_file.h"
#include "base/process.h"
#include "launcher/platform.h"

namespace tw::launcher {

using base::Error;
using base::Result;

namespace {

constexpr const char* kAgentName = "tidewell-stream-server";
constexpr const char* kHostName = "solvane-host";
constexpr const char* kFfmpegName = "ffmpeg";

// An IPv4 literal, or an IPv4-mapped IPv6 literal (which counts as IPv4).
bool isIPv4(const std::string& s) {
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_V4MAPPED(&v6);
}

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Creates dir and its missing parents with mode 0700; an existing directory is fine.
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + dir, errno);
  return Error();
}

// The one child the launcher runs at a time, so that a stop signal sent to the launcher alone reaches it.
class Foreground {
 public:
  static Foreground& instance() {
    static Foreground* f = new Foreground();  // lives until exit; the watcher thread uses it
    return *f;
  }

  // Blocks the stop signals in this thread (and the threads it starts) and watches them on a thread.
  void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (child_) {
          (void)child_->Signal(sig);
          continue;
        }
        // No child to hand the stop to: end as the signal's default would.
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
      }
    }).detach();
  }

  // Runs path with args, standard streams inherited, and waits. A non-zero exit is an error.
  Error run(const std::string& path, const std::vector<std::string>& args) {
    base::ProcessSpec cmd;
    cmd.path = path;
    cmd.args = args;
    cmd.in = cmd.out = cmd.err = base::ProcessSpec::Stdio::kInherit;
    // The host must not go on serving after its launcher was killed; run() is called on the main thread,
    // which lives as long as the launcher.
    cmd.kill_with_parent = true;
    auto p = base::Process::Spawn(cmd);
    if (!p.ok()) return p.error();
    std::shared_ptr<base::Process> proc = std::move(*p);
    {
      std::lock_guard<std::mutex> lock(mu_);
      child_ = proc;
    }
    base::ExitStatus st = proc->Wait();
    {
      std::lock_guard<std::mutex> lock(mu_);
      child_.reset();
    }
    if (!st.Success()) return Error(st.Text());
    return Error();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Process> child_;
};

std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string computerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "My computer";
}

}  // namespace

std::string cleanPath(const std::string& path) { return base::CleanPath(path); }

Error validateOptions(const Options& o) {
  if (o.streamPort < 1 || o.streamPort > 65535 || o.icePort < 0 || o.icePort > 65535 ||
      (o.icePort != 0 && o.icePort == o.streamPort)) {
    return kErrPorts;
  }
  if (!o.publicIP.empty() && (!isIPv4(o.publicIP) || o.icePort == 0)) return kErrPublicIP;
  return Error();
}

Result<Package> locatePackage(const std::string& exe) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  if (ec) return Error("resolve " + exe + ": " + ec.message());
  Package p;
  p.dir = resolved.parent_path().string();
  p.agent = p.dir + "/" + programFileName(kAgentName);
  p.host = p.dir + "/" + programFileName(kHostName);
  p.ffmpeg = p.dir + "/" + programFileName(kFfmpegName);
  for (const std::string* f : {&p.agent, &p.host, &p.ffmpeg}) {
    struct stat st {};
    if (::lstat(f->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrPackage;
  }
  return p;
}

Result<std::string> defaultStateDirectory() {
  auto dir = userConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/Solvane Host";
}

Result<std::string> prepareStateDirectory(const std::string& dir) {
  if (!absolutePath(dir)) return kErrStateRelative;
  std::string clean = base::CleanPath(dir);
  if (Error err = mkdirAll(clean)) return err;
  std::error_code ec;
  auto real = std::filesystem::canonical(clean, ec);
  if (ec || !equalFold(real.string(), clean)) return kErrStateSymlink;
  if (!privateDirectory(clean)) return kErrStatePrivate;
  return clean;
}

std::string agentConfigJSON(const Options& o, const std::string& ffmpeg) {
  nlohmann::ordered_json j;
  j["display"] = o.display;
  j["ffmpeg"] = ffmpeg;
  j["udpPort"] = o.streamPort;
  if (!o.publicIP.empty()) j["publicUDPPort"] = o.streamPort;
  if (!o.publicIP.empty()) j["iceAdvertiseIP"] = o.publicIP;
  return base::EncodeCompact(j);
}

Error writeAgentConfig(const std::string& stateDir, const std::string& data) {
  return base::WritePrivateFile(stateDir + "/stream-config.json", data,
                                {.temp_prefix = "config-", .temp_suffix = ".tmp"});
}

std::vector<std::string> logoutArgs(const std::string& origin, const std::string& identity) {
  return {"--account-logout", "--account-url", origin, "--account-state", identity};
}
std::vector<std::string> probeArgs() { return {"-v", "error", "-version"}; }
std::vector<std::string> checkArgs(const std::string& config) { return {"--check", "--config", config}; }
std::vector<std::string> enrollArgs(const std::string& name, const std::string& origin, const std::string& identity) {
  return {"--account-login", "--account-name", name, "--account-url", origin, "--account-state", identity};
}
std::vector<std::string> verifyArgs(const std::string& origin, const std::string& identity) {
  return {"--account-status", "--account-url", origin, "--account-state", identity};
}
std::vector<std::string> hostArgs(const Options& o, const Package& p, const std::string& identity,
                                  const std::string& config) {
  std::vector<std::string> a = {"--account-state", identity, "--worker",   p.agent,
                                "--config",        config,   "--ice-port", std::to_string(o.icePort)};
  if (o.httpsRelay) a.push_back("--https-relay");
  if (!o.publicIP.empty()) {
    a.push_back("--ice-public-ip");
    a.push_back(o.publicIP);
  }
  return a;
}

namespace {

Error launch(const Options& o, const std::string& origin, int* hostStatus) {
  if (Error err = validateOptions(o)) return err;
  std::string exe = ownExecutable();
  if (exe.empty()) return Error("cannot find the launcher's own executable");
  auto pkg = locatePackage(exe);
  if (!pkg.ok()) return pkg.error();

  std::string dir = o.stateDirectory;
  if (dir.empty()) {
    auto d = defaultStateDirectory();
    if (!d.ok()) return d.error();
    dir = *d;
  }
  auto state = prepareStateDirectory(dir);
  if (!state.ok()) return state.error();
  const std::string identity = *state + "/host.json";
  const std::string config = *state + "/stream-config.json";

  Foreground& fg = Foreground::instance();
  if (o.logout) return fg.run(pkg->agent, logoutArgs(origin, identity));
  if (fg.run(pkg->ffmpeg, probeArgs())) return kErrEncoder;
  if (Error err = writeAgentConfig(*state, agentConfigJSON(o, pkg->ffmpeg))) return err;
  if (fg.run(pkg->agent, checkArgs(config))) return kErrCapture;
  if (o.check) return Error();

  auto id = account::Load(identity);
  if (!id.ok() && !base::Is(id.error(), account::kErrNotExist)) return kErrIdentity;
  if (!id.ok() || id->credential.empty()) {
    std::string name = o.name.empty() ? computerName() : o.name;
    if (fg.run(pkg->agent, enrollArgs(name, origin, identity))) return kErrSignIn;
  } else if (fg.run(pkg->agent, verifyArgs(origin, identity))) {
    return kErrVerify;
  }

  std::fprintf(stderr, "%s\n", kKeepOpen);
  std::fflush(stderr);
  Error err = fg.run(pkg->host, hostArgs(o, *pkg, identity, config));
  *hostStatus = err ? 1 : 0;
  return err;
}

}  // namespace

int runLauncher(int argc, char** argv, const std::string& defaultOrigin) {
  Options o;
  if (const char* d = std::getenv("DISPLAY")) o.display = d;
  base::FlagSet fs("solvane-host-launcher");
  fs.String("state-directory", &o.stateDirectory, "Private state directory (default: per-user Solvane Host directory)");
  fs.String("name", &o.name, "Name displayed in your account");
  fs.String("display", &o.display, "Authorized X11 display");
  fs.Bool("check", &o.check, "Check capture prerequisites without signing in");
  fs.Bool("logout", &o.logout, "Revoke this host identity and exit");
  fs.Int("ice-port", &o.icePort, "Fixed local ICE port; default automatic");
  fs.String("public-ip", &o.publicIP, "Explicit public IPv4 for an existing 1:1 UDP mapping; no router changes");
  fs.Int("stream-port", &o.streamPort, "Local native Stream UDP port");
  fs.Bool("https-relay", &o.httpsRelay,
          "Enable native HTTPS fallback capability when permitted by your account service; direct remains "
          "available");
  std::vector<std::string> rest = fs.ParseOrExit(argc, argv);

  Foreground::instance().watchSignals();
  int status = 0;
  Error err = rest.empty() ? launch(o, defaultOrigin, &status) : Error(kErrPositional);
  if (err) {
    std::fprintf(stderr, "Solvane: %s\n", err.message().c_str());
    return 1;
  }
  return status;
}

}  // namespace tw::launcher
