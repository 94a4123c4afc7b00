// The HTTPS packet relay: lanes of datagrams between the two devices of an "https" session.
//
// A lane is named by the session id (the control lane) or the session id followed by "-media" (the media
// lane). It holds two ordered streams, one per device: each device sends on its own with
// POST /v1/packet-relay/{lane}/send and receives the other's with GET .../receive?after=N; the direction is
// fixed by the bearer credential, never by anything the caller says. Only the session's host and viewer may
// use its lanes, and only while the session is approved and the lane's lease (60 s, renewed with /renew)
// holds; /close ends a lane for both.
//
// Sequence numbers count from 1 per stream. A /send names its first datagram (X-TW-Sequence): a batch that
// repeats datagrams already taken (a retry whose answer was lost) is acknowledged again without delivering
// them twice; a gap is refused. A /receive acknowledges what the receiver has (after=N), drops it, and
// answers the next datagrams, waiting up to 10 s for some. Datagrams are opaque bytes: the relay never
// parses them, and keeps at most a bounded queue per stream (a sender that outruns its reader gets 429).
//
// Live lanes are bounded in all (503 "relay_busy") and per account (503 "account_lanes_full"), so that one
// account filling its share leaves the others theirs; a session has at most its two lanes by their names.
//
// Thread-safe: handlers run on the server's store pool. Store calls are made without the lock. A receive
// with nothing to answer is parked on its lane's key in the Waits (no thread waits); Shutdown ends every
// waiting receive at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "portal/limits.h"
#include "portal/service.h"
#include "portal/store.h"
#include "portal/waits.h"

namespace tw::portal {

struct RelayCall {
  std::string method;
  std::string path;  // /v1/packet-relay/{lane}/{op}
  std::string authorization;
  std::string content_type;
  std::optional<std::string> sequence;  // X-TW-Sequence
  std::optional<std::string> after;     // ?after=
  std::string_view body;
};

struct RelayReply {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // a batch (200 to /receive) or a small JSON error
  std::string content_type;  // with the body
  std::optional<Wait> wait;  // parked: see Reply
  std::shared_ptr<std::function<RelayReply()>> resume;
};

// The relay's reading of the wire format, kept apart from the clients' so neither hides the other's faults.
namespace relaywire {
inline constexpr size_t kMaxBatch = 32;
inline constexpr size_t kMaxDatagram = 1200;
inline constexpr size_t kMaxBody = kMaxBatch * (kMaxDatagram + 2);  // 38464
inline constexpr uint64_t kMaxSequence = 9223372036854775807ULL;

// 1 to 32 records of a 2-byte big-endian length (1..1200) and the datagram, nothing else.
std::optional<std::vector<std::string>> ParseBatch(std::string_view body);
std::string EncodeBatch(const std::deque<std::string>& datagrams, size_t count);
// Canonical decimal 0..2^63-1.
std::optional<uint64_t> ParseSequence(std::string_view text);
// "/v1/packet-relay/{lane}/{op}" with a lane of 16..128 base64url characters and op one of the four.
bool ParsePath(std::string_view path, std::string* lane, std::string* op);
}  // namespace relaywire

class PacketRelay {
 public:
  struct Limits {
    int64_t receive_wait_ms = 10000;
    int64_t lease_ms = 60000;
    size_t queue = 256;  // datagrams waiting per stream
    // Live lanes at once: what their queues may hold in memory. A waiting receive costs no thread.
    size_t lanes = 256;
    double rate = 500;  // requests per second per device
    double burst = 1000;
    size_t account_lanes = 16;  // live lanes of one account's sessions
  };

  PacketRelay(Store& store, Clock clock, Limits limits);
  PacketRelay(Store& store, Clock clock) : PacketRelay(store, std::move(clock), Limits{}) {}

  // The answer, or a parked receive (see Reply).
  RelayReply Start(const RelayCall& call);
  // The same, waiting here for a parked receive's answer.
  RelayReply Handle(const RelayCall& call) { return Settle(Start(call)); }
  // Ends waiting receives now and every later one at once.
  void Shutdown() { waits_.Shutdown(); }

  static bool Serves(std::string_view path) { return path.rfind("/v1/packet-relay/", 0) == 0; }

 private:
  struct Stream {
    std::deque<std::string> waiting;  // the datagrams after `dropped`, in order
    uint64_t dropped = 0;             // acknowledged by the receiver
    uint64_t last = 0;                // the last datagram taken from the sender
  };
  struct Lane {
    Stream streams[2];  // [0] sent by the host, [1] by the viewer
    int64_t lease_until_ms = 0;
    bool ended = false;  // closed or expired; never reopened
    int64_t ended_at_ms = 0;
    std::string account;
  };

  RelayReply send(const std::string& id, Lane& lane, int me, const RelayCall& call) REQUIRES(mu_);
  RelayReply receive(const std::string& id, int me, const RelayCall& call) REQUIRES(mu_);
  RelayReply receiveStep(const std::string& id, int me, uint64_t after, std::chrono::steady_clock::time_point deadline)
      REQUIRES(mu_);
  // The live lane, creating it on first use for account; nullptr with *reply set otherwise.
  Lane* lane(const std::string& id, const std::string& account, int64_t now_ms, RelayReply* reply) REQUIRES(mu_);
  // Ends the lane and wakes its receives (a send wakes only its own lane's).
  void end(const std::string& id, Lane& lane, int64_t now_ms) REQUIRES(mu_);
  void prune(int64_t now_ms) REQUIRES(mu_);

  Store& store_;
  Clock clock_;
  const Limits limits_;
  RateLimiter budget_;

  base::Mutex mu_;
  std::map<std::string, Lane> lanes_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;  // lanes not ended
  std::map<std::string, size_t> account_live_ GUARDED_BY(mu_);
  Waits waits_;  // keyed by lane id
};

}  // namespace tw::portal
