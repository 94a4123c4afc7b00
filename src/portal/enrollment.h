// Device enrollment by device authorisation: start and poll (proven by the device's key), the owner's
// decision from the verification page, and the enrolled device's status and logout.
//
// A flow lives 600 s. Polls must prove the key that started the flow with a growing sequence; a poll that
// comes sooner than the interval last given is answered 429 with a larger interval. The credential is made
// when the approved flow is first polled, handed out that once, and stored only as its SHA-256.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "portal/service.h"
#include "portal/store.h"

namespace tw::portal {

class Enrollment {
 public:
  static constexpr int64_t kFlowSeconds = 600;
  static constexpr int64_t kInterval = 5;
  static constexpr int64_t kMaxInterval = 60;
  static constexpr int64_t kRecentSeconds = 60;  // a host seen this recently counts as online
  static constexpr int kMaxStatusHosts = 256;
  static constexpr size_t kMaxHostsBytes = 60000;  // of the status answer's host list

  Enrollment(Store& store, const Settings& settings, Clock clock)
      : store_(store), settings_(settings), clock_(std::move(clock)) {}

  Reply Start(std::string_view body);
  Reply Poll(std::string_view body);
  Reply Status(const Device& caller, std::string_view body);
  Reply Logout(const Device& caller, std::string_view body);

  // The pending, unexpired flow of a typed code; none when there is no such flow.
  base::Result<std::optional<Flow>> PendingFlow(std::string_view typed_code);
  // The flow with this id and typed code, unexpired, when it was already approved for email (an earlier
  // click, another page, or --auto-approve), whether or not the device has collected its credential yet.
  base::Result<std::optional<Flow>> ApprovedFlow(const std::string& flow_id, std::string_view typed_code,
                                                 const std::string& email);
  // The owner's decision; false when the flow was no longer pending.
  base::Result<bool> Decide(const std::string& flow_id, bool approve, const std::string& email);

 private:
  Store& store_;
  const Settings& settings_;
  Clock clock_;
};

}  // namespace tw::portal
