// A manual clock for the host run loop: time moves only when the test advances it, and every Sleep waits
// for that (or for its context). The test can wait until a given number of threads sleep, which tells it
// that the loop and the heartbeat have finished what they do before their next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "control/host_clock.h"

namespace tw::control {

class FakeHostClock final : public HostClock {
 public:
  explicit FakeHostClock(int64_t start) : now_ms_(start * 1000) {}

  int64_t UnixNow() const override {
    std::lock_guard lock(mu_);
    return now_ms_ / 1000;
  }

  base::Clock::time_point Monotonic() const override {
    std::lock_guard lock(mu_);
    return base::Clock::time_point(std::chrono::milliseconds(now_ms_));
  }

  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) const override {
    std::unique_lock lock(mu_);
    Sleeper me{now_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(d).count()};
    sleepers_.insert(&me);
    changed_.notify_all();
    // The context wakes no condition variable; look at it often.
    while (!me.woken && !ctx->Cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    sleepers_.erase(&me);
    changed_.notify_all();
    return me.woken ? base::Error() : ctx->Err();
  }

  // Moves time on; sleepers whose time has come stop counting as asleep at once.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ms_ += d.count();
    for (Sleeper* s : sleepers_) {
      if (s->wake_ms <= now_ms_ && !s->woken) s->woken = true;
    }
    changed_.notify_all();
  }

  // Waits until exactly n threads sleep and none of them is due; false after the real-time limit.
  bool WaitSleepers(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      size_t asleep = 0;
      for (Sleeper* s : sleepers_) asleep += s->woken ? 0 : 1;
      return asleep == n && asleep == sleepers_.size();
    });
  }

 private:
  struct Sleeper {
    int64_t wake_ms;
    bool woken = false;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int64_t now_ms_;
  mutable std::set<Sleeper*> sleepers_;
};

}  // namespace tw::control
