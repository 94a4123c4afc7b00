// Device enrollment by device authorisation: start and poll (proven by the device's key), the owner's
// decision from the verification page, and the enrolled device's status and logout.
//
// A flow lives 600 s. Polls must prove the key that started the flow with a growing sequence; a poll that
// comes sooner than the interval last given is answered 429 with a larger interval. The credential is made
// when the approved flow is first polled, handed out that once, and stored only as its SHA-256.
//
// A poll that asks to wait (the browser viewer's) is held instead, up to 10 s, until the owner decides
// (woken through Waiters on the flow's key); one such poll per flow and at most kMaxHeldPolls in all at a
// time, and it is never answered 429 for coming early, since the portal paces it. Polls without it keep the
// interval rule.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "portal/presence.h"
#include "portal/service.h"
#include "portal/store.h"
#include "portal/waiters.h"

namespace tw::portal {

class Enrollment {
 public:
  static constexpr int64_t kFlowSeconds = 600;
  static constexpr int64_t kInterval = 5;
  static constexpr int64_t kMaxInterval = 60;
  static constexpr int64_t kRecentSeconds = 60;  // a host seen this recently counts as online
  static constexpr int kMaxStatusHosts = 256;
  static constexpr size_t kMaxHostsBytes = 60000;  // of the status answer's host list

  static constexpr int64_t kPollWaitMs = 10000;
  static constexpr size_t kMaxHeldPolls = 64;  // well below the server's worker threads

  Enrollment(Store& store, const Settings& settings, Clock clock, Waiters& waiters, Presence& presence,
             int64_t poll_wait_ms = kPollWaitMs)
      : store_(store),
        settings_(settings),
        clock_(std::move(clock)),
        waiters_(waiters),
        presence_(presence),
        poll_wait_ms_(poll_wait_ms) {}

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
  // Holds a waiting poll until the flow is no longer pending or the wait ends; the flow as it stands then.
  base::Result<std::optional<Flow>> waitForDecision(const Flow& f);
  // The answer to a poll that was taken: 202, 403, or the device's credential once.
  Reply answerPoll(const Flow& f, const std::string& key_id);
  static std::string waitKey(const std::string& flow_id) { return FlowKey(flow_id); }

  Store& store_;
  const Settings& settings_;
  Clock clock_;
  Waiters& waiters_;
  Presence& presence_;
  int64_t poll_wait_ms_;
  std::mutex mu_;
  std::set<std::string> waiting_;  // flows with a held poll; guarded by mu_
};

}  // namespace tw::portal
