// The portal's one way for a handler to wait for something another handler does: every key (a session id,
// a flow id) has a generation that notify moves on; a waiter reads the generation, checks its condition in
// the store, and waits until the generation moves past what it read, its deadline passes, or Shutdown.
//
// Thread-safe. Only the counters live here; what changed is always read back from the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "portal/service.h"

namespace tw::portal {

class Waiters {
 public:
  static constexpr size_t kMaxGenerations = 100000;

  explicit Waiters(Clock clock) : clock_(std::move(clock)) {}

  uint64_t Generation(const std::string& key);
  void Notify(const std::string& key);
  // Waits until key's generation differs from seen, the deadline (clock milliseconds) passes or Shutdown.
  void Wait(const std::string& key, uint64_t seen, int64_t deadline_ms);
  // Ends every wait now and every later one at once.
  void Shutdown();
  bool Stopping();

 private:
  Clock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> generations_;  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
};

}  // namespace tw::portal
