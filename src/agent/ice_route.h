// The ICE media route: an ICE connection (controlled role) over the session's UDP port that carries the
// encrypted HELLO and the sealed video datagrams instead of a bare UDP path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/control.h"
#include "agent/datagram.h"
#include "agent/output.h"
#include "agent/port_handover.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tw::agent {

// The route's own failures; the viewer description's are in ice_description.h.
inline constexpr base::Kind kErrIceAgent{"cannot create ICE agent"};
// libnice could not bind the session's port again (someone took it after the session socket let go).
inline constexpr base::Kind kErrIceGather{"cannot bind Stream UDP port (another session may be active)"};
inline constexpr base::Kind kErrIceGatherTimeout{"ICE gathering timed out"};
inline constexpr base::Kind kErrIceCredentials{"cannot read local ICE credentials"};
inline constexpr base::Kind kErrIceExpectedDescription{"expected ICE description before input"};
inline constexpr base::Kind kErrIceMissingDescription{"missing ICE description"};
inline constexpr base::Kind kErrIceInputEnded{"SSH ended during ICE negotiation"};
inline constexpr base::Kind kErrIceNegotiationTimeout{"ICE negotiation timed out or SSH disconnected"};
inline constexpr base::Kind kErrIceUnavailable{"ICE direct route unavailable; reconnect or choose UDP explicitly"};
inline constexpr base::Kind kErrIceHelloTimeout{"ICE encrypted HELLO timed out or route closed"};
inline constexpr base::Kind kErrIceMTU{"encrypted ICE packet exceeds MTU"};
inline constexpr base::Kind kErrIceNoPair{"ICE route has no writable selected pair"};

// Call order: newICERoute, then Connect, then Authenticate, then Write from one task; observeState before
// Connect; Close from any task, any number of times. Connect and Authenticate give up when the session
// token ends (with their timeout texts); the session tells cancellation apart by its token.
class IceRoute {
 public:
  virtual ~IceRoute() = default;
  // The agent's ICE description for the session response (ufrag, pwd and candidate lines, CR LF).
  virtual const std::string& sdp() const = 0;
  // Takes the viewer's "ice" message from the control queue (skipping "ping") and connects, within 60 s.
  virtual base::Error Connect(const base::Ctx& session, ControlQueue& controls) = 0;
  // Waits up to 20 s for the viewer's sealed HELLO on the connection. On failure the route is closed.
  virtual base::Error Authenticate(const base::Ctx& session, Aead& hello, std::string_view sessionId) = 0;
  // Sends one sealed datagram (at most 1200 bytes) on the selected pair.
  virtual base::Result<size_t> Write(std::string_view datagram) = 0;
  // With diagnostics: every ICE connection state change becomes an {"iceState":...} line, written from the
  // ICE agent's thread; the last is "Closed", written by Close. out must outlive the route or its Close.
  virtual void observeState(Output& out) = 0;
  // Closes the ICE agent and stops its thread; idempotent. Later Writes fail.
  virtual void Close() = 0;
};

// Gathers candidates on the session's UDP port and builds the description. The route may take over the
// session socket (the ICE agent binds the same port itself), so sessionSocket may be reset by this call.
// It is: the route always releases the socket and binds its port on every local IPv4 address; seams are
// for tests (port_handover.h).
base::Result<std::unique_ptr<IceRoute>> newICERoute(const base::Ctx& session,
                                                    std::unique_ptr<base::UdpSocket>& sessionSocket, const Config& cfg,
                                                    PortSeams seams = {});

// Authenticate with another HELLO limit than 20 s (tests).
base::Error authenticateWithin(IceRoute& route, const base::Ctx& session, Aead& hello, std::string_view sessionId,
                               base::Clock::duration limit);

}  // namespace tw::agent
