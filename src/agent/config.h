// The stream agent's configuration record and its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tw::agent {

// An explicit STUN server for the ICE route's server-reflexive candidate.
struct StunServer {
  std::string host;
  int64_t port = 0;
};

struct Config {
  std::optional<StunServer> stun;
  std::string iceAdvertiseIP;
  std::string display;  // X display of the desktop; empty means $DISPLAY
  int64_t udpPort = 5002;
  int64_t publicUDPPort = 0;
  std::string ffmpeg = "ffmpeg";
  std::string captureDevice;  // accepted and kept; the X11 desktop does not use it
  bool localMedia = false;    // set by --local-media, never read from the file
};

inline constexpr base::Kind kErrConfigUnreadable{"Cannot read agent configuration"};
inline constexpr base::Kind kErrConfigInvalid{"Invalid agent configuration"};
inline constexpr base::Kind kErrConfigStun{"Invalid explicit STUN configuration"};
inline constexpr base::Kind kErrConfigPort{"Invalid UDP port"};

// Reads the configuration file at path: a missing file gives the defaults; a relative ffmpeg path with a
// directory part is resolved against the file's directory; stun and the ports are checked.
base::Result<Config> loadConfig(const std::string& path);

// The default configuration path: tidewell-stream-config.json beside the running executable.
std::string defaultConfigPath();

}  // namespace tw::agent
