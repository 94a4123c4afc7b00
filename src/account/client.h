// Client of the account service: construction with origin rules, the one request primitive behind every
// call, and device enrollment (Begin/Poll), status and revocation.
//
// A Client is immutable after New and may be used by several threads at once. Every call is bound to the
// caller's context; cancelling it ends the call at once with kErrUnavailable.
#pragma once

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
  base::Result<account::Status> Status(const base::Ctx& ctx, const Identity& id) const;
  base::Error Logout(const base::Ctx& ctx, const Identity& id) const;

 private:
  Client(std::string origin, bool development, base::Clock::duration timeout)
      : origin_(std::move(origin)),
        development_(development),
        http_(HTTPSettings{.timeout = timeout, .allow_http = development}) {}

  std::string origin_;
  bool development_ = false;
  HTTPClient http_;
};

}  // namespace tw::account
