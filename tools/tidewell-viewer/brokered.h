// The viewer's brokered mode: through the account service to a host of the same account.
#pragma once

#include <cstdint>
#include <string>

namespace tw::viewer {

struct BrokeredOptions {
  std::string account_state;   // the enrolled viewer identity file
  std::string host;            // the host's device id
  bool development = false;    // plain-HTTP account service on a loopback address
  bool loopback_only = false;  // gather ICE candidates on 127.0.0.1 only
  std::string out;
  std::string type;  // text typed on the remote desktop once the video runs
  int64_t seconds = 10, width = 1280, height = 720, fps = 30, kbps = 2500;
};

// Runs one session and prints the report; the exit status.
int runBrokered(const BrokeredOptions& options);

// Enrolls this computer as a viewer device of an account at the service origin: a fresh key saved to
// state first (an interrupted enrollment reuses it), the code to confirm on standard error, then polling
// until the owner approves (or 10 minutes pass). The exit status.
int enrollViewer(const std::string& origin, const std::string& state, const std::string& name, bool development);

}  // namespace tw::viewer
