// solvane-host-launcher: the program a person starts. It checks the package, prepares the private state
// directory, writes the agent configuration, has the agent check capture and enroll or verify the
// computer, and runs the host in the foreground. It has no streaming or account logic of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::launcher {

inline constexpr base::Kind kErrPositional{"this preview requires Linux, macOS or Windows x64"};
inline constexpr base::Kind kErrPorts{"invalid or conflicting UDP ports"};
inline constexpr base::Kind kErrPublicIP{"public-ip requires IPv4 and a fixed ice-port"};
inline constexpr base::Kind kErrPackage{"package incomplete; extract the entire archive before running"};
inline constexpr base::Kind kErrStateRelative{"state-directory must be absolute"};
inline constexpr base::Kind kErrStateSymlink{"state-directory must not contain symlinks"};
inline constexpr base::Kind kErrStatePrivate{"state-directory must be private (mode 0700)"};
inline constexpr base::Kind kErrEncoder{"encoder cannot start; see the package README for runtime requirements"};
inline constexpr base::Kind kErrCapture{"capture prerequisites failed; no account enrollment was attempted"};
inline constexpr base::Kind kErrIdentity{"cannot read private identity; existing state was preserved"};
inline constexpr base::Kind kErrSignIn{"sign-in was not completed; run the launcher again to retry"};
inline constexpr base::Kind kErrVerify{
    "account verification failed; check the network or revoke this generated identity before re-enrollment; "
    "state preserved"};

inline constexpr const char* kKeepOpen = "Keep this terminal open while using this host. Press Ctrl+C to stop.";

struct Options {
  std::string stateDirectory;
  std::string name;
  std::string display;
  bool check = false;
  bool logout = false;
  int64_t icePort = 0;
  std::string publicIP;
  int64_t streamPort = 5002;
  bool httpsRelay = true;
};

// The package's three programs, named with this platform's executable suffix (programFileName).
struct Package {
  std::string dir;
  std::string agent, host, ffmpeg;
};

// Port rules, then the public-IP rule.
base::Error validateOptions(const Options& o);

// The package beside the executable at exe (links resolved); each program must be a regular file, examined
// without following a final link.
base::Result<Package> locatePackage(const std::string& exe);

// The per-user default: $XDG_CONFIG_HOME (else ~/.config) joined with "Solvane Host".
base::Result<std::string> defaultStateDirectory();

// Creates dir (0700, with parents) and checks that it is absolute, free of links and private to this user.
// Returns the cleaned path.
base::Result<std::string> prepareStateDirectory(const std::string& dir);

// The agent configuration's bytes: display, ffmpeg, udpPort, then publicUDPPort and iceAdvertiseIP when set.
std::string agentConfigJSON(const Options& o, const std::string& ffmpeg);

// Writes data to stateDir/stream-config.json through a "config-*.tmp" file, a rename and a sync of the
// directory; the temporary name is gone on every way out.
base::Error writeAgentConfig(const std::string& stateDir, const std::string& data);

// The six child invocations, each as argv without the program name.
std::vector<std::string> logoutArgs(const std::string& origin, const std::string& identity);
std::vector<std::string> probeArgs();
std::vector<std::string> checkArgs(const std::string& config);
std::vector<std::string> enrollArgs(const std::string& name, const std::string& origin, const std::string& identity);
std::vector<std::string> verifyArgs(const std::string& origin, const std::string& identity);
std::vector<std::string> hostArgs(const Options& o, const Package& p, const std::string& identity,
                                  const std::string& config);

// Lexical clean-up of a path: repeated separators, "." and ".." removed, no trailing separator.
std::string cleanPath(const std::string& path);

// The whole program: parses argv, runs the steps in order and returns the exit status (the host's on
// success; 1 with one "Solvane:" line on standard error after any failure; 0 or 2 for help and flag errors).
int runLauncher(int argc, char** argv, const std::string& defaultOrigin);

}  // namespace tw::launcher
