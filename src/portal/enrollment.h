// Device enrollment by device authorisation: start and poll (proven by the device's key), the owner's
// decision from the verification page, and the enrolled device's status and logout.
//
// A flow lives 600 s. Polls must prove the key that started the flow with a growing sequence; a poll that
// comes sooner than the interval last given is answered 429 with a larger interval. The credential is made
// when the approved flow is first polled, handed out that once, and stored only as its SHA-256.
//
// A poll that asks to wait (the browser viewer's) is held instead, up to 10 s, until the owner decides
// (parked on the flow's key in the portal's Waits); one such poll per flow and at most kMaxHeldPolls in all at a
// time, and it is never answered 429 for coming early, since the portal paces it. Polls without it keep the
// interval rule.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "portal/presence.h"
#include "portal/service.h"
#include "portal/store.h"
#include "portal/waits.h"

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
  static constexpr size_t kMaxHeldPolls = 64;

  Enrollment(Store& store, const Settings& settings, Clock clock, Waits& waits, Presence& presence,
             int64_t poll_wait_ms = kPollWaitMs)
      : store_(store),
        settings_(settings),
        clock_(std::move(clock)),
        waits_(waits),
        presence_(presence),
        poll_wait_ms_(poll_wait_ms) {}

  Reply Start(std::string_view body);
  // A poll; one that asks to wait is parked until the owner decides (see Reply).
  Reply StartPoll(std::string_view body);
  // The same, waiting here for a parked poll's answer.
  Reply Poll(std::string_view body) { return Settle(StartPoll(body)); }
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
  // One step of a held poll: the answer once the flow is no longer pending or the wait ends, else parked
  // again on the flow's key until deadline (clock milliseconds).
  Reply holdStep(const std::string& flow_id, const std::string& key_id, int64_t deadline);
  // The flow's held poll has ended.
  void release(const std::string& flow_id);
  // The answer to a poll that was taken: 202, 403, or the device's credential once.
  Reply answerPoll(const Flow& f, const std::string& key_id);
  static std::string waitKey(const std::string& flow_id) { return FlowKey(flow_id); }

  Store& store_;
  const Settings& settings_;
  Clock clock_;
  Waits& waits_;
  Presence& presence_;
  int64_t poll_wait_ms_;
  base::Mutex mu_;
  std::set<std::string> waiting_ GUARDED_BY(mu_);  // flows with a held poll
};

}  // namespace tw::portal
