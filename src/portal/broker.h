// The connection broker: viewers open sessions with hosts of their account, hosts find them in their inbox
// and accept them, and both exchange signed signals and renew the session's lease.
//
// Signals are stored as the compact JWS the sender posted, only after checking it with the sender's key,
// that it binds this session, the sender and the other peer, and that its sequence is the sender's next.
// A poll answers at most 4 of the other peer's signals after the cursor and waits up to 10 s when there
// are none, parked on the session's key in the portal's Waits (nobody's thread waits); Shutdown of the
// waits ends every waiting poll at once.
//
// Opening a session with a host that is offline (Presence) or serving another viewer is refused at once
// (409 host_offline / host_busy with the host's name). Each peer renews its own half of the lease; the
// session's lease is the earlier half, so it ends when either peer stops renewing. A session one of whose
// devices lost access is closed: both peers' lease, poll and signal calls then see the end.
//
// Thread-safe: handlers run on the server's store pool; the broker itself keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "portal/input.h"
#include "portal/presence.h"
#include "portal/service.h"
#include "portal/store.h"
#include "portal/waits.h"

namespace tw::portal {

class Broker {
 public:
  static constexpr int64_t kLeaseSeconds = 30;
  static constexpr int64_t kRouteSeconds = 60;
  static constexpr int kMaxInbox = 64;
  static constexpr int kMaxMessages = 4;
  static constexpr int64_t kPollWaitMs = 10000;

  Broker(Store& store, const Settings& settings, Clock clock, Waits& waits, Presence& presence,
         int64_t poll_wait_ms = kPollWaitMs)
      : store_(store),
        settings_(settings),
        clock_(std::move(clock)),
        waits_(waits),
        presence_(presence),
        poll_wait_ms_(poll_wait_ms) {}

  Reply Open(const Device& viewer, std::string_view body);
  Reply Inbox(const Device& host, std::string_view body);
  // accept, signal, poll and lease of one session; a poll with nothing to answer yet is parked.
  Reply StartSession(const Device& caller, const SessionPath& path, std::string_view body);
  // The same, waiting here for a parked poll's answer.
  Reply Session(const Device& caller, const SessionPath& path, std::string_view body) {
    return Settle(StartSession(caller, path, body));
  }
  Reply Config(const Device& caller, std::string_view body);
  Reply Advertise(const Device& host, std::string_view body);

  // Whether the host serves a viewer now (an approved session with a running lease).
  base::Result<bool> InUse(const Device& d);
  // Closes every live session of the device (removed, or signed out) and wakes their waiting polls.
  base::Error EndSessionsOf(const std::string& device_id);
  // The mechanism every wait of the broker goes through, keyed by what it waits on (a session id).
  Waits& waits() { return waits_; }

 private:
  Reply accept(const Device& caller, const BrokerSession& s, std::string_view body);
  Reply signal(const Device& caller, const BrokerSession& s, std::string_view body);
  Reply poll(const Device& caller, const BrokerSession& s, std::string_view body);
  Reply pollStep(const BrokerSession& s, const std::string& sender, uint64_t after, int64_t deadline);
  Reply lease(const Device& caller, const BrokerSession& s, std::string_view body);
  // The session record as clients see it, with both peers' keys; 500/503 when a peer cannot be read.
  Reply record(const BrokerSession& s);

  // Answers 409 session_closed after closing a session whose device lost access; none when both have it.
  std::optional<Reply> endIfRevoked(const BrokerSession& s, const Device& host, const Device& viewer);

  Store& store_;
  const Settings& settings_;
  Clock clock_;
  Waits& waits_;
  Presence& presence_;
  int64_t poll_wait_ms_;
};

}  // namespace tw::portal
