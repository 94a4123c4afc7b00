// The native control connection: an account session with an empty transport turned into a pinned DTLS
// datagram channel between its two peers.
//
// One signed offer (the viewer's) and one signed answer (the host's) travel through the account service,
// each carrying the sender's ICE credentials and candidates and its certificate binding lines. The ICE
// agent (owned by the caller, already gathered) then connects, DTLS runs over the ICE component with the
// peer's published certificate pinned, and the result is a ControlChannel whose lease monitor keeps the
// session authorized. The identity's role in the session decides the side: the host accepts and answers,
// the viewer offers and dials.
//
// Threads: everything runs on the caller's thread; only the ICE agent, DTLS and the channel's lease
// monitor have threads of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "control/control_channel.h"
#include "control/ice_agent.h"
#include "control/transport_identity.h"
#include "rendezvous/signal.h"

namespace tw::control {

inline constexpr base::Kind kErrNativeTransport{"native control transport required"};
inline constexpr base::Kind kErrSessionClosed{"session closed"};
inline constexpr base::Kind kErrUnexpectedSignal{"unexpected initial peer signal"};
inline constexpr base::Kind kErrDuplicateICEUsername{"duplicate ICE username"};
inline constexpr base::Kind kErrDuplicateICEPassword{"duplicate ICE password"};
inline constexpr base::Kind kErrIncompleteICE{"incomplete ICE description"};

struct ConnectOptions {
  base::Clock::duration poll_pause = std::chrono::seconds(1);   // after an empty poll
  base::Clock::duration retry_pause = std::chrono::seconds(1);  // after an offer refused with HTTP409
  ControlChannelOptions channel;
};

// The whole set-up, bounded by ctx and by the session's expires. On success the channel owns the DTLS
// connection and, through it, the ICE connection and agent. On a failure before the ICE connection exists
// the caller still owns the agent; after it, the agent is closed.
base::Result<std::shared_ptr<ControlChannel>> ConnectControl(
    const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
    const rendezvous::AccountSession& session, std::shared_ptr<IceAgent> agent, std::string_view localDescription,
    const TransportIdentity& transport, const ConnectOptions& options = {});

// Polls the peer's signals from the start until the first one arrives: its description when it is of kind
// `kind`, else kErrUnexpectedSignal; kErrSessionClosed when the service closed the session.
base::Result<std::string> waitDescription(const base::Ctx& ctx, const account::Client& client,
                                          const account::Identity& id, const rendezvous::AccountSession& session,
                                          std::string_view kind, base::Clock::duration pause);

struct RemoteICE {
  std::string ufrag;
  std::string pwd;
};
// Reads the peer's ICE lines and adds its candidates to the agent (binding and other lines pass).
base::Result<RemoteICE> iceDescription(IceAgent& agent, std::string_view description);

// The steady-clock moment at which the Unix second `unix` begins (now being `nowUnix`).
base::TimePoint steadyAtUnix(int64_t unix, int64_t nowUnix);

}  // namespace tw::control
