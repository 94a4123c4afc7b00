// When each device was last seen and whether a host counts as online.
//
// Every authenticated request of a device is a sighting (a host asks its inbox every 2 s while idle and
// renews its session's lease every 5 s while serving, and its heartbeat calls status every 20 s in both
// states). Sightings are kept in memory; the store's last_seen is written only when the stored value is
// kWriteSeconds old, so a host's polling costs no database write per request and a restarted portal still
// knows, within that period, who was there.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/sync.h"
#include "portal/service.h"
#include "portal/store.h"

namespace tw::portal {

class Presence {
 public:
  // A host not seen for longer than this is offline: well above the slowest of its regular requests (the
  // 20 s heartbeat, with a running one's 2 s inbox pace far below).
  static constexpr int64_t kOfflineSeconds = 45;
  static constexpr int64_t kWriteSeconds = 15;
  static constexpr size_t kMaxDevices = 100000;

  Presence(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

  // Records a sighting now; writes last_seen to the store when it is due. A store failure is dropped: the
  // next sighting tries again.
  void Seen(const std::string& device_id);
  // Unix seconds of the device's last sighting (the stored value or a later one in memory); 0 = never.
  int64_t LastSeen(const Device& d);
  bool Online(const Device& d, int64_t now) { return now - LastSeen(d) <= kOfflineSeconds; }

 private:
  struct Sighting {
    int64_t seen = 0;     // Unix seconds
    int64_t written = 0;  // the last value written to the store
  };

  Store& store_;
  Clock clock_;
  base::Mutex mu_;
  std::unordered_map<std::string, Sighting> seen_ GUARDED_BY(mu_);
};

}  // namespace tw::portal
