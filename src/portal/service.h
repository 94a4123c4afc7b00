// What the portal's handlers share: the answer shape of the JSON API, the service settings, the clock, and
// how a store failure or a bearer credential turns into an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "portal/store.h"
#include "portal/waits.h"
#include "rendezvous/connectivity.h"

namespace tw::portal {

// One JSON answer: status and body (members in insertion order). Headers are the server's business.
// A parked answer (wait set) has no status yet: resume gives it once the wait is over (see Settle).
struct Reply {
  int status = 200;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  std::optional<Wait> wait;
  std::shared_ptr<std::function<Reply()>> resume;

  static Reply Error(int status, std::string_view code) {
    Reply r{status};
    r.body["error"] = std::string(code);
    return r;
  }
};

// The answer to a failed store operation: 503 "identity_unavailable" when the store is only busy (clients
// retry), else 500.
Reply StoreFailure(const base::Error& err);

struct Settings {
  std::string origin;                            // public origin, without trailing "/"
  std::optional<rendezvous::STUNEndpoint> stun;  // the connectivity policy's STUN endpoint
  std::string auto_approve;                      // account that approves every enrollment ("" none)
  bool relay = false;                            // whether HTTPS routes may be confirmed
};

// Unix time in milliseconds; tests drive their own.
using Clock = std::function<int64_t()>;
int64_t SystemMillis();

// The device of a bearer credential ("Authorization: Bearer <credential>") with access, else the answer to
// give: 401 for a missing, unknown or revoked credential, 503/500 for the store.
struct Caller {
  std::optional<Device> device;
  Reply refusal;
};
Caller Authenticate(Store& store, std::string_view authorization);

// The stored form of a secret token: its SHA-256.
std::string TokenHash(std::string_view token);
// A fresh secret or id: 32 random bytes in unpadded base64url (43 characters).
base::Result<std::string> NewToken();

}  // namespace tw::portal
