// What the portal's handlers share: the answer shape of the JSON API, the service settings, the clock, and
// how a store failure or a bearer credential turns into an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sync.h"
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
// retry), else 500. The failure is reported (ReportStoreFailure).
Reply StoreFailure(const base::Error& err);

// Store failures said to the operator, which clients see only as 500 or 503: one line per kind of failure
// (the store's own message, which names no stored value) at most once a minute, with the number of the same
// failures since the line before.
class FailureLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  FailureLog(std::function<int64_t()> now_ms, Sink sink) : now_ms_(std::move(now_ms)), sink_(std::move(sink)) {}
  void Report(const base::Error& err);

 private:
  struct Seen {
    int64_t said_ms = 0;
    int64_t since = 0;  // failures of this kind not said since then
  };
  static constexpr int64_t kQuietMs = 60'000;
  static constexpr size_t kMaxKinds = 64;
  std::function<int64_t()> now_ms_;
  Sink sink_;
  base::Mutex mu_;
  std::map<std::string, Seen> seen_ GUARDED_BY(mu_);
};
// The portal's failure log, on standard error.
void ReportStoreFailure(const base::Error& err);

struct Settings {
  std::string origin;                            // public origin, without trailing "/"
  std::optional<rendezvous::STUNEndpoint> stun;  // the connectivity policy's STUN endpoint
  std::string auto_approve;                      // account that approves every enrollment ("" none)
  bool relay = false;                            // whether HTTPS routes may be confirmed
  // Instances serving one database behind a balancer: a budget of the whole portal that each instance keeps
  // in its own memory (codes tried per account) is divided among them.
  int instances = 1;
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
