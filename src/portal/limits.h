// Per-key request budgets (a token bucket per credential or address), so that one device cannot take the
// portal's time from the others. Pure arithmetic on the time given; thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/sync.h"

namespace tw::portal {

class RateLimiter {
 public:
  // rate requests per second on average, up to burst at once.
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}

  // Takes one request from key's budget at now_ms; false when the budget is spent.
  bool Allow(const std::string& key, int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    int64_t at_ms;
  };
  static constexpr size_t kMaxKeys = 100000;

  double rate_, burst_;
  base::Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace tw::portal
