/*
 * Keeps a generation number and a list of one-shot callbacks per key, under one mutex. A caller
 * reads Generation, checks its own condition, then passes that number to Await or Block; a Notify
 * in between makes the numbers differ, so the change is not missed. Callbacks are moved out under
 * the lock and run after its release, so they may call back into this object.
 */
#include "portal/waits.h"
#include "base/sync.h"

#include <chrono>
#include <condition_variable>

namespace tw::portal {

uint64_t Waits::Generation(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.generation;
}

void Waits::Notify(const std::string& key) {
  std::vector<std::pair<uint64_t, std::function<void()>>> woken;
  {
    base::MutexLock lock(mu_);
    if (keys_.size() >= kMaxKeys && !keys_.count(key)) {
      // Counters of ended keys would pile up. Dropping them all moves every key (back to 0), so every waiter
      // is woken once and looks again.
      for (auto& [k, e] : keys_) {
        for (auto& w : e.waiters) woken.push_back(std::move(w));
      }
      keys_.clear();
      where_.clear();
    }
    Entry& e = keys_[key];
    ++e.generation;
    for (auto& w : e.waiters) {
      // Removed from both containers under one lock, so a later Cancel of this id finds nothing
      // and returns.
      where_.erase(w.first);
      woken.push_back(std::move(w));
    }
    e.waiters.clear();
  }
  for (auto& w : woken) w.second();
}

// Comparing and registering share one lock, so no Notify can slip between them. The answer 0 means
// wake has already run; real ids start at 1, and Cancel ignores 0.
uint64_t Waits::Await(const std::string& key, uint64_t seen, std::function<void()> wake) {
  base::MutexLock lock(mu_);
  auto it = keys_.find(key);
  uint64_t now = it == keys_.end() ? 0 : it->second.generation;
  if (stopping_ || now != seen) {
    lock.Unlock();
    wake();
    return 0;
  }
  uint64_t id = next_id_++;
  Entry& e = keys_[key];
  e.waiters.emplace_back(id, std::move(wake));
  where_.emplace(id, key);
  return id;
}

void Waits::Cancel(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  base::MutexLock lock(mu_);
  auto w = where_.find(id);
  if (w == where_.end()) return;
  auto it = keys_.find(w->second);
  where_.erase(w);
  if (it == keys_.end()) return;
  auto& list = it->second.waiters;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].first != id) continue;
    dropped = std::move(list[i].second);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  // A key nobody waits on and that never moved carries nothing.
  if (list.empty() && it->second.generation == 0) keys_.erase(it);
}

void Waits::Shutdown() {
  std::vector<std::pair<uint64_t, std::function<void()>>> woken;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& [k, e] : keys_) {
      for (auto& w : e.waiters) woken.push_back(std::move(w));
      e.waiters.clear();
    }
    where_.clear();
  }
  for (auto& w : woken) w.second();
}

bool Waits::Stopping() {
  base::MutexLock lock(mu_);
  return stopping_;
}

void Waits::Block(const std::string& key, uint64_t seen, int64_t ms) {
  struct Flag {
    base::Mutex mu;
    base::CondVar cv;
    bool set GUARDED_BY(mu) = false;
  };
  // Shared with the callback, because a wake already taken out by Notify may still run after Block
  // has timed out and returned.
  auto flag = std::make_shared<Flag>();
  uint64_t id = Await(key, seen, [flag] {
    base::MutexLock lock(flag->mu);
    flag->set = true;
    flag->cv.NotifyAll();
  });
  {
    base::MutexLock lock(flag->mu);
    auto deadline = base::Clock::now() + std::chrono::milliseconds(ms);
    while (!flag->set && flag->cv.WaitUntil(flag->mu, deadline)) {
    }
  }
  Cancel(id);
}

}  // namespace tw::portal
