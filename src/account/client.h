// Client of the account service: construction with origin rules, the one request primitive behind every
// call, and device enrollment (Begin/Poll), status and revocation.
//
// A Client is immutable after New and may be used by several threads at once. Every call is bound to the
// caller's context; cancelling it ends the call at once with kErrUnavailable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/errors.h"
#include "account/http.h"
#include "account/identity.h"
#include "base/context.h"
#include "base/error.h"
#include "rendezvous/connectivity.h"
#include "rendezvous/signal.h"

namespace tw::account {

// Payload of the errors that report a service status ("... (HTTP401)"): the status as a number.
struct HTTPStatusError {
  int status = 0;
};

// The answer to the enrollment start.
struct Pending {
  std::string flow;       // flow_id, 43 characters
  std::string user_code;  // shown to the person
  std::string url;        // verification_uri
  int64_t expires = 0;    // expires_in, seconds
  int64_t interval = 0;   // seconds to wait before the first poll
};

// The enrolled device at the end of the flow.
struct Session {
  std::string device_id;
  std::string credential;  // a secret
  std::string email;
  std::string name;
};

struct Host {
  std::string id;
  std::string name;
  int64_t last_seen = 0;
  bool recent = false;
};

struct Status {
  std::vector<Host> hosts;
  std::string device_id;
  std::string email;
  bool access = false;
};

// A poll's outcome: the session once approved, else the seconds to wait before the next poll.
struct PollResult {
  std::optional<Session> session;
  int64_t interval = 0;
};

// The status code of an exchange (0 when no answer arrived) beside the error of the call, if any.
struct CallResult {
  int status = 0;
  base::Error error;
};

// The service's answers to Begin, Poll and Status decoded under the lenient record rules (unknown members
// ignored, a member of the wrong type refused); Begin and Poll then judge the values.
struct LoginPollAnswer {
  Session session;
  std::string error;
  int64_t interval = 0;
};
base::Error decodeStartAnswer(std::string_view body, Pending* p);
base::Error decodeLoginPollAnswer(std::string_view body, LoginPollAnswer* a);
base::Error decodeStatusAnswer(std::string_view body, Status* s);

// Decodes an answer body into the caller's record; any error is reported as kErrInvalidJSON.
using AnswerDecoder = std::function<base::Error(std::string_view body)>;

class Client {
 public:
  static constexpr base::Clock::duration kExchangeTimeout = std::chrono::seconds(20);
  static constexpr size_t kMaxAnswer = 65536;

  // origin: "https://host[:port]" (trailing "/" removed). development also allows plain "http" to a literal
  // loopback IP address. Fails with kErrOriginRequired or kErrHTTPSRequired.
  static base::Result<Client> New(std::string_view origin, bool development,
                                  base::Clock::duration exchange_timeout = kExchangeTimeout);

  const std::string& Origin() const { return origin_; }
  bool Development() const { return development_; }
  // The HTTP client behind every call; others that talk to the same service copy its settings.
  const HTTPClient& HTTP() const { return http_; }

  // Unix seconds as this client reads them (the system clock unless replaced); broker answers that carry
  // times are judged against it.
  int64_t UnixNow() const;
  // A copy of this client that reads the time from now instead (tests of time windows).
  Client WithUnixClock(std::function<int64_t()> now) const;

  // POSTs the JSON of request to Origin()+path (credential, when non-empty, as a bearer token) and decodes
  // the answer with decode (none: only checks that it is JSON). Never judges the status.
  CallResult call(const base::Ctx& ctx, std::string_view path, const nlohmann::json& request,
                  std::string_view credential, const AnswerDecoder& decode) const;

  // The request body {"jws", "public_key"} proving possession of the identity's key over payload.
  static base::Result<nlohmann::json> proof(const Identity& id, std::string_view jws_type,
                                            const nlohmann::json& payload);

  base::Result<Pending> Begin(const base::Ctx& ctx, const Identity& id, std::string_view name, bool viewer,
                              bool host) const;
  base::Result<PollResult> Poll(const base::Ctx& ctx, const Identity& id, const Pending& pending,
                                uint64_t sequence) const;
  // Polls the enrollment of pending until the service ends it. Before each poll it waits the interval the
  // service gave (pending's, then each answer's), counted in units of second (a second but in tests). On
  // success the session's device id, credential and e-mail are set in id. A wait that ctx cuts short fails
  // with kErrEnrollmentWait; a failed poll with the poll's error.
  base::Error AwaitEnrollment(const base::Ctx& ctx, Identity& id, const Pending& pending,
                              std::chrono::milliseconds second = std::chrono::seconds(1)) const;
  base::Result<account::Status> Status(const base::Ctx& ctx, const Identity& id) const;
  base::Error Logout(const base::Ctx& ctx, const Identity& id) const;

  // Connection broker, under "/api/connect/" (broker.cpp; records and errors in broker.h). Every operation
  // checks what the service answers before handing anything back: a failed call gives the caller nothing to
  // use (no session, signal or cursor). None keeps state between calls, so several tasks may use them at
  // once, each with its own cursor and outgoing sequence.

  // The common primitive: POSTs request to "/api/connect/"+path with the identity's credential and decodes
  // the answer with decode. A status outside 200..299 fails with a ConnectionHTTPError; errors of call pass
  // unchanged. The identity must be enrolled at this client's origin (kErrEnrolledIdentity).
  base::Error connectCall(const base::Ctx& ctx, const Identity& id, std::string_view path,
                          const nlohmann::ordered_json& request, const AnswerDecoder& decode) const;
  // The pending sessions for this host on one transport ("", "webrtc" or "https"), in the service's order.
  base::Result<std::vector<rendezvous::AccountSession>> ConnectionInboxForTransport(const base::Ctx& ctx,
                                                                                    const Identity& id,
                                                                                    std::string_view transport) const;
  base::Result<std::vector<rendezvous::AccountSession>> ConnectionInbox(const base::Ctx& ctx,
                                                                        const Identity& id) const {
    return ConnectionInboxForTransport(ctx, id, "");
  }
  // Viewer side: asks for a new session with the host (device id) of the same account on transport ("",
  // "webrtc" or "https"); returns the pending record, checked to be this viewer's session with that host.
  base::Result<rendezvous::AccountSession> OpenConnection(const base::Ctx& ctx, const Identity& id,
                                                          std::string_view host, std::string_view transport,
                                                          std::string_view viewer_kind = {}) const;
  // Approves a pending session addressed to this host; returns the approved record.
  base::Result<rendezvous::AccountSession> AcceptConnection(const base::Ctx& ctx, const Identity& id,
                                                            const rendezvous::AccountSession& session) const;
  // Signs and publishes one signal of the local peer; sequence counts the caller's own signals from 1.
  base::Error PublishConnection(const base::Ctx& ctx, const Identity& id, const rendezvous::AccountSession& session,
                                uint64_t sequence, std::string_view kind, std::string_view description) const;

  struct Fetched {
    std::vector<rendezvous::Signal> signals;
    uint64_t cursor = 0;  // remote signals received so far
    bool closed = false;
  };
  // The remote peer's signals after cursor `after`, verified and in order. On error the result holds
  // nothing: the caller keeps its cursor.
  base::Result<Fetched> FetchConnection(const base::Ctx& ctx, const Identity& id,
                                        const rendezvous::AccountSession& session, uint64_t after) const;
  // Renews the session's lease; the answer's expires is the lease's new end.
  base::Result<rendezvous::AccountSession> RenewConnection(const base::Ctx& ctx, const Identity& id,
                                                           const rendezvous::AccountSession& session) const;
  // The service's connectivity policy; a service without one (HTTP 404) gives version 1, no STUN, no relay.
  base::Result<rendezvous::Connectivity> Connectivity(const base::Ctx& ctx, const Identity& id) const;
  // Offers the native routes (direct always, HTTPS when https); returns whether the service confirmed HTTPS.
  base::Result<bool> AdvertiseNativeRoutes(const base::Ctx& ctx, const Identity& id, bool https) const;

 private:
  Client(std::string origin, bool development, base::Clock::duration timeout)
      : origin_(std::move(origin)),
        development_(development),
        http_(HTTPSettings{.timeout = timeout, .allow_http = development}) {}

  // call with the request already encoded (the broker sends its members in a fixed order).
  CallResult exchange(const base::Ctx& ctx, std::string_view path, const std::string& payload,
                      std::string_view credential, const AnswerDecoder& decode) const;

  std::string origin_;
  bool development_ = false;
  HTTPClient http_;
  std::function<int64_t()> unix_now_;  // empty: the system clock
};

}  // namespace tw::account
