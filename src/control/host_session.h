// The native host session: one native viewer's session served from the run loop. It opens the host's ICE
// port, gathers candidates under the address policy (host candidates, a STUN-discovered public address, or
// a fixed 1:1 public address), connects the pinned control channel through the account service, puts the
// reliable message channel on it and runs the stream worker supervisor without local media, so that the
// stream agent sends its media to the viewer itself over its own ICE route.
//
// Threads: runs on the caller's thread (the run loop's); the ICE agent, the control channel's lease monitor,
// the message channel and the supervisor have their own. Nothing of a session outlives the call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "account/client.h"
#include "account/identity.h"
#include "agent/port_handover.h"
#include "base/context.h"
#include "base/error.h"
#include "control/host.h"
#include "control/ice_agent.h"
#include "control/native_connect.h"
#include "rendezvous/signal.h"

namespace tw::control {

inline constexpr base::Kind kErrHostGatherTimeout{"host ICE gathering timeout"};
inline constexpr base::Kind kErrHostCandidates{"host ICE candidates unavailable"};
inline constexpr base::Kind kErrHostDescription{"host ICE description too large"};

inline constexpr size_t kMaxHostDescription = 4095;

struct HostSessionOptions {
  base::Clock::duration gather_limit = std::chrono::seconds(10);
  base::Clock::duration connect_limit = std::chrono::seconds(40);
  // The addresses host candidates are gathered on; empty: every IPv4 address of an interface that is up.
  std::vector<std::string> local_addresses;
  ConnectOptions connect;
  // Where tests step into the ICE port's hand-over to libnice (agent/port_handover.h).
  agent::PortSeams port_seams;
};

// The ICE settings of a host session on the given local port: controlled, host candidates, a STUN server
// only without a public address, the public address as the 1:1 mapping of host candidates.
IceSettings hostICEConfig(const HostOptions& options, uint16_t port);

// Serves one native session until it is over: the supervisor's result, or the first set-up failure.
base::Error serveHostSession(const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
                             const rendezvous::AccountSession& session, const HostOptions& options,
                             const HostSessionOptions& tuning = {});

// The run loop's handler for native sessions (HostOptions::native) with these options.
SessionHandler nativeSessionHandler(account::Client client, HostOptions options, HostSessionOptions tuning = {});

}  // namespace tw::control
