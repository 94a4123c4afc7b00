// Records and checks of the connection broker: the status error of its answers, and the binding of a
// brokered session to the local identity. The broker operations themselves are Client's (client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/errors.h"
#include "account/identity.h"
#include "base/error.h"
#include "rendezvous/connectivity.h"
#include "rendezvous/signal.h"

namespace tw::account {

// Payload of the error for a broker answer outside 200..299. Its text is "account connection HTTP%d (%s)",
// which the host and the viewer print as it stands; callers decide on the status (HTTPStatusOf).
struct ConnectionHTTPError {
  std::string operation;  // "open", "inbox", "accept", "signal", "poll", "lease", "config" or "request"
  int status = 0;
  // What the answer's body says, when it is an object with these members of these types (else empty):
  // its error code (e.g. "host_busy", "host_offline", "route_unavailable"), the host's name, and for an
  // offline host when it was last seen (Unix seconds, 0 = never).
  std::string code;
  std::string name;
  std::optional<int64_t> last_seen;
};

// The error value carrying a ConnectionHTTPError payload; body, when given, is the answer's body.
base::Error connectionHTTPError(std::string_view path, int status, std::string_view body = {});

// The operation name of a path below "/api/connect/": the first known name equal to the path or ending it
// after a "/"; any other path is "request".
std::string connectionOperation(std::string_view path);

// The session id as one escaped path segment (valid ids pass unchanged).
std::string escapePathSegment(std::string_view segment);

struct SessionPeers {
  rendezvous::AccountPeer local;
  rendezvous::AccountPeer remote;
};

// Checks a session record and binds it to the identity: the host is local when its id is the identity's
// device id, else the viewer is; the local peer must carry the identity's own key. Errors:
// kErrAccountSession, kErrPeerBinding, kErrForeignSession.
base::Result<SessionPeers> sessionPeers(const Identity& id, const rendezvous::AccountSession& session);
inline base::Result<SessionPeers> ValidateConnection(const Identity& id, const rendezvous::AccountSession& session) {
  return sessionPeers(id, session);
}

// The lenient JSON-to-record decoding of the service's answers (as call decodes them: unknown members are
// ignored, null leaves a field as it is, a wrong type fails).
base::Error decodeAccountSession(const nlohmann::json& value, rendezvous::AccountSession* session);
base::Error decodeInboxAnswer(std::string_view body, std::vector<rendezvous::AccountSession>* sessions);
struct PollAnswer {
  std::vector<std::string> messages;  // compact signals, not yet verified
  uint64_t cursor = 0;
  bool closed = false;
};
base::Error decodePollAnswer(std::string_view body, PollAnswer* answer);
// The policy answer under the strict rules (at most 16384 bytes, only version, stun{host, port} and relay,
// relay present and not null; else kErrConnectivityResponse), then the policy's own check.
base::Result<rendezvous::Connectivity> decodeConnectivity(std::string_view raw, bool development);

}  // namespace tw::account
