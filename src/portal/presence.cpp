#include "portal/presence.h"
#include "base/sync.h"

#include <algorithm>

namespace tw::portal {

void Presence::Seen(const std::string& device_id) {
  int64_t now = clock_() / 1000;
  bool write = false;
  {
    base::MutexLock lock(mu_);
    // Forgetting everyone only means that the stored last_seen (at most kWriteSeconds old) answers again.
    if (seen_.size() >= kMaxDevices && !seen_.count(device_id)) seen_.clear();
    Sighting& s = seen_[device_id];
    s.seen = std::max(s.seen, now);
    if (now - s.written >= kWriteSeconds) {
      s.written = now;
      write = true;
    }
  }
  // Outside the lock: the store has its own, and a slow write must not hold up other sightings.
  if (write && store_.Touch(device_id, now)) {
    base::MutexLock lock(mu_);
    seen_[device_id].written = 0;
  }
}

int64_t Presence::LastSeen(const Device& d) {
  base::MutexLock lock(mu_);
  auto it = seen_.find(d.device_id);
  return it == seen_.end() ? d.last_seen : std::max(d.last_seen, it->second.seen);
}

}  // namespace tw::portal
