// Waiting for something to change, without a thread per waiter: a generation counter per string key,
// moved by Notify, and waiters that are called back once when their key moves, on Shutdown, or never (when
// cancelled first). The broker's polls and the relay's receives wait through this one mechanism: a
// handler that has nothing to answer yet answers "parked" (a Wait and how to resume), and whoever serves
// the request waits — the HTTP server as a suspended coroutine, a direct caller with Settle.
//
// Thread-safe; wake-ups run on the notifying thread, outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace tw::portal {

class Waits {
 public:
  static constexpr size_t kMaxKeys = 100000;

  uint64_t Generation(const std::string& key);
  void Notify(const std::string& key);
  // Calls wake once, from any thread, when key's generation is no longer seen or on Shutdown (at once when
  // either already holds). Answers an id for Cancel.
  uint64_t Await(const std::string& key, uint64_t seen, std::function<void()> wake);
  // wake will not be called after this returns, unless it is already running.
  void Cancel(uint64_t id);
  // Wakes every waiter now and every later one at once.
  void Shutdown();
  bool Stopping();
  // For direct callers: returns when key moves past seen, on Shutdown, or after ms.
  void Block(const std::string& key, uint64_t seen, int64_t ms);

 private:
  struct Entry {
    uint64_t generation = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> waiters;
  };
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> keys_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::string> where_ GUARDED_BY(mu_);  // waiter id -> key
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// What a handler answers when it must wait: until waits' key moves past seen, for at most wait_ms, after
// which resume gives the answer (or parks again).
struct Wait {
  Waits* waits = nullptr;
  std::string key;
  uint64_t seen = 0;
  int64_t wait_ms = 0;
};

// Runs a parked answer to its end on this thread (tests and direct callers; the server never blocks).
template <class R>
R Settle(R r) {
  while (r.wait) {
    Wait w = *r.wait;
    auto resume = r.resume;
    w.waits->Block(w.key, w.seen, w.wait_ms);
    r = (*resume)();
  }
  return r;
}

}  // namespace tw::portal
