/*
 * Runs the host command with a WebRTC and a native session path plugged in. Each path is a factory
 * that copies settings from a host session context into its own options and returns the handler
 * for account sessions. RunHostCommand gets both factories, and its result is the exit code.
 */
#include <string>
#include <vector>

#include "browser/account_session.h"
#include "control/host_command.h"
#include "control/host_session.h"

int main(int argc, char** argv) {
  // The browser, HTTPS-relay and native session paths are wired here as this build gains them.
  tw::control::HostSessionPaths paths;
  paths.webrtc = [](const tw::control::HostSessionContext& c) -> tw::control::SessionHandler {
    tw::browser::NetworkOptions network;
    network.ICEPort = c.ice_port;
    network.PublicIP = c.public_ip;
    network.STUN = c.stun;
    if (c.development) network.LocalAddresses = {"127.0.0.1"};
    // Captures copies, because the handler is called after this factory and its reference c are
    // gone.
    return [c, network](const tw::base::Ctx& ctx, const tw::account::Identity& id,
                        const tw::rendezvous::AccountSession& session) {
      return tw::browser::ServeAccountSession(ctx, c.account, id, session, c.worker, c.config, network, c.notify);
    };
  };
  paths.native = [](const tw::control::HostSessionContext& c) {
    tw::control::HostOptions options;
    options.stun = c.stun;
    options.worker = c.worker;
    options.config = c.config;
    options.ice_port = c.ice_port;
    options.public_ip = c.public_ip;
    options.notify = c.notify;
    tw::control::HostSessionOptions tuning;
    if (c.development) tuning.local_addresses = {"127.0.0.1"};
    return tw::control::nativeSessionHandler(c.account, std::move(options), std::move(tuning));
  };
  // Drops argv[0], so the command sees only its arguments.
  return tw::control::RunHostCommand(std::vector<std::string>(argv + 1, argv + argc), paths);
}
