// The command line of solvane-host: options, start-up order, "Account host:" lines on standard error, exit
// statuses and the stop signals. The session paths of each transport are handed in by the program, so
// this component needs none of them (the browser path lives in a component built on this one).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/client.h"
#include "account/identity.h"
#include "base/error.h"
#include "control/host.h"
#include "rendezvous/connectivity.h"

namespace tw::control {

inline constexpr base::Kind kErrBrowserUnavailable{"browser viewers are not available in this build"};
inline constexpr base::Kind kErrHTTPSUnavailable{"HTTPS-relay viewers are not available in this build"};

// What the command line knows once it has started, for wiring a session path.
struct HostSessionContext {
  account::Client account;
  account::Identity identity;
  std::string worker;  // --worker
  std::string config;  // the discovery copy, or --config itself
  int ice_port = 0;
  std::string public_ip;
  std::optional<rendezvous::STUNEndpoint> stun;  // the account's STUN server
  EventSink notify;                              // prints "Account host: <event>"
  // --development-loopback: the account service may be plain HTTP on loopback, and sessions offer
  // only 127.0.0.1 as their address (a machine of tests or demos with no other network).
  bool development = false;
};

using SessionPath = std::function<SessionHandler(const HostSessionContext&)>;

// The session paths this build has. An absent browser or HTTPS-relay path still takes its sessions and
// fails each with kErrBrowserUnavailable or kErrHTTPSUnavailable; an absent native path fails native
// sessions with kErrNativeUnavailable. The loop goes on either way.
struct HostSessionPaths {
  SessionPath webrtc;
  SessionPath https;
  SessionPath native;
};

// Runs the program with args (after the program name) and returns its exit status: 0 after a stop by
// signal or a help request, 1 after a failure, 2 for usage errors. Blocks SIGINT and SIGTERM in the calling
// thread, so call it before any other thread starts.
int RunHostCommand(const std::vector<std::string>& args, const HostSessionPaths& paths = {});

}  // namespace tw::control
