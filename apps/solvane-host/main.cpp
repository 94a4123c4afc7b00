#include <string>
#include <vector>

#include "control/host_command.h"
#include "control/host_session.h"

int main(int argc, char** argv) {
  // The browser and HTTPS-relay session paths are wired here as this build gains them.
  tw::control::HostSessionPaths paths;
  paths.native = [](const tw::control::HostSessionContext& s) {
    tw::control::HostOptions options;
    options.stun = s.stun;
    options.worker = s.worker;
    options.config = s.config;
    options.ice_port = s.ice_port;
    options.public_ip = s.public_ip;
    options.notify = s.notify;
    return tw::control::nativeSessionHandler(s.account, std::move(options));
  };
  return tw::control::RunHostCommand(std::vector<std::string>(argv + 1, argv + argc), paths);
}
