#include "portal/waiters.h"

#include <algorithm>
#include <chrono>

namespace tw::portal {

uint64_t Waiters::Generation(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = generations_.find(key);
  return it == generations_.end() ? 0 : it->second;
}

void Waiters::Notify(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    // Counters of ended sessions would pile up; dropping them all only wakes the current waiters once.
    if (generations_.size() >= kMaxGenerations && !generations_.count(key)) generations_.clear();
    ++generations_[key];
  }
  cv_.notify_all();
}

void Waiters::Wait(const std::string& key, uint64_t seen, int64_t deadline_ms) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto it = generations_.find(key);
    if (it == generations_.end() ? seen != 0 : it->second != seen) return;
    int64_t left = deadline_ms - clock_();
    if (left <= 0) return;
    // Bounded steps: the clock may be a test's, which moves without waking anyone.
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 1000)));
  }
}

void Waiters::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool Waiters::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace tw::portal
