// Waiting primitives: Signal (fires once) and Select; Chan<T> lives in chan.h.
//
// Every source is a Waitable: level-triggered readiness plus a list of Waiters it wakes on every state
// change. Select registers one Waiter with each source, so a wait over several sources costs no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"

namespace tw::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// std::mutex with the capability attribute, so that clang checks the members marked GUARDED_BY it.
// Lockable, so std::scoped_lock works too, but only MutexLock tells the analysis the lock is held.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock let a caller step out of the lock and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a held Mutex. The waits return on any wake-up (spurious ones included), so
// callers test their condition in a loop; a predicate lambda would be checked without the lock.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False once the deadline has passed.
  bool WaitUntil(Mutex& mu, TimePoint deadline) REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return in_time;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// One blocked thread's wake-up flag. Wake may be called from any thread, any number of times.
class Waiter {
 public:
  void Wake();
  // Waits until woken or the deadline passes; clears the flag. False on timeout.
  bool WaitUntil(std::optional<TimePoint> deadline);

 private:
  Mutex mu_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

// Thread-safe set of waiters; the building block of every Waitable.
class WaiterList {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void WakeAll();

 private:
  Mutex mu_;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

// Fires once; never resets. Pollable through fd() (an eventfd that becomes readable when fired; -1 on
// Windows, which has no such descriptor).
class Signal : public Waitable {
 public:
  Signal() = default;
  ~Signal() override;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true for the call that fired it, false when it had fired already.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // False when the deadline passed before the signal fired.
  bool WaitUntil(TimePoint deadline) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  // Runs fn once the signal fires (at once when it has). fn runs on the firing thread without locks held.
  void OnFire(std::function<void()> fn) const;
  int fd() const;

  bool Ready() const override { return Fired(); }
  void AddWaiter(Waiter* w) const override { waiters_.Add(w); }
  void RemoveWaiter(Waiter* w) const override { waiters_.Remove(w); }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
  mutable int fd_ GUARDED_BY(mu_) = -1;
  mutable std::vector<std::function<void()>> callbacks_ GUARDED_BY(mu_);
  mutable WaiterList waiters_;
};

// Waits until one source is ready or the deadline passes. Returns the index of the first ready source
// (in argument order), or -1 on timeout. Null entries are skipped.
int Select(std::initializer_list<const Waitable*> sources, std::optional<TimePoint> deadline = std::nullopt);
int Select(const std::vector<const Waitable*>& sources, std::optional<TimePoint> deadline = std::nullopt);

}  // namespace tw::base
