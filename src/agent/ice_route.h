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
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tw::agent {

class IceRoute {
 public:
  virtual ~IceRoute() = default;
  // The agent's ICE description for the session response (ufrag, pwd and candidate lines, CR LF).
  virtual const std::string& sdp() const = 0;
  // Takes the viewer's "ice" message from the control queue (skipping "ping") and connects, within 60 s.
  virtual base::Error Connect(const base::Ctx& session, ControlQueue& controls) = 0;
  // Waits up to 20 s for the viewer's sealed HELLO on the connection.
  virtual base::Error Authenticate(const base::Ctx& session, Aead& hello, std::string_view sessionId) = 0;
  // Sends one sealed datagram (at most 1200 bytes) on the selected pair.
  virtual base::Result<size_t> Write(std::string_view datagram) = 0;
  // With diagnostics: every ICE connection state change becomes an {"iceState":...} line.
  virtual void observeState(Output& out) = 0;
  // Closes the ICE agent; idempotent.
  virtual void Close() = 0;
};

// Gathers candidates on the session's UDP port and builds the description. The route may take over the
// session socket (the ICE agent binds the same port itself), so sessionSocket may be reset by this call.
base::Result<std::unique_ptr<IceRoute>> newICERoute(const base::Ctx& session,
                                                    std::unique_ptr<base::UdpSocket>& sessionSocket,
                                                    const Config& cfg);

}  // namespace tw::agent
