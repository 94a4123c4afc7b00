#include "portal/limits.h"
#include "base/sync.h"

#include <algorithm>

namespace tw::portal {

bool RateLimiter::Allow(const std::string& key, int64_t now_ms) {
  base::MutexLock lock(mu_);
  if (buckets_.size() >= kMaxKeys && !buckets_.count(key)) {
    // Full buckets carry no information; dropping them bounds the memory a flood of keys can take.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      double refilled = it->second.tokens + rate_ * static_cast<double>(now_ms - it->second.at_ms) / 1000.0;
      it = refilled >= burst_ ? buckets_.erase(it) : std::next(it);
    }
    if (buckets_.size() >= kMaxKeys) return false;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now_ms});
  Bucket& b = it->second;
  if (!fresh && now_ms > b.at_ms) {
    b.tokens = std::min(burst_, b.tokens + rate_ * static_cast<double>(now_ms - b.at_ms) / 1000.0);
    b.at_ms = now_ms;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace tw::portal
