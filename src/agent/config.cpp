#include "agent/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "base/json.h"
#include "rendezvous/connectivity.h"

namespace tw::agent {

namespace fs = std::filesystem;

std::string defaultConfigPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tidewell-stream-config.json";
  return (exe.parent_path() / "tidewell-stream-config.json").string();
}

base::Result<Config> loadConfig(const std::string& path) {
  Config cfg;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return cfg;
    return kErrConfigUnreadable;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return kErrConfigUnreadable;
    }
    text.append(chunk, static_cast<size_t>(n));
  }

  StunServer stun;
  bool hasStun = false;
  base::RecordDecoder d;
  d.Object("stun", &hasStun, [&stun](base::RecordDecoder& s) { s.String("host", &stun.host).Int("port", &stun.port); })
      .String("iceAdvertiseIP", &cfg.iceAdvertiseIP)
      .String("display", &cfg.display)
      .Int("udpPort", &cfg.udpPort)
      .Int("publicUDPPort", &cfg.publicUDPPort)
      .String("ffmpeg", &cfg.ffmpeg)
      .String("captureDevice", &cfg.captureDevice);
  if (d.Decode(text)) return kErrConfigInvalid;
  if (hasStun) cfg.stun = stun;

  // A relative path with a directory part is relative to the configuration file, not to the working
  // directory of whoever started the agent; a bare name is searched on PATH later.
  if (cfg.ffmpeg.find_first_of("/\\") != std::string::npos && !fs::path(cfg.ffmpeg).is_absolute()) {
    cfg.ffmpeg = (fs::path(path).parent_path() / cfg.ffmpeg).string();
  }
  if (cfg.stun) {
    // Range first: a port past int's range must not wrap into a valid one on the way to the check.
    if (cfg.stun->port < 1 || cfg.stun->port > 65535) return kErrConfigStun;
    rendezvous::STUNEndpoint ep{cfg.stun->host, static_cast<int>(cfg.stun->port)};
    if (ep.Validate(true)) return kErrConfigStun;
  }
  if (cfg.udpPort < 1 || cfg.udpPort > 65535 || cfg.publicUDPPort < 0 || cfg.publicUDPPort > 65535) {
    return kErrConfigPort;
  }
  return cfg;
}

}  // namespace tw::agent
