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

namespace tw::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One blocked thread's wake-up flag. Wake may be called from any thread, any number of times.
class Waiter {
 public:
  void Wake();
  // Waits until woken or the deadline passes; clears the flag. False on timeout.
  bool WaitUntil(std::optional<TimePoint> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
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
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable int fd_ = -1;
  mutable std::vector<std::function<void()>> callbacks_;
  mutable WaiterList waiters_;
};

// Waits until one source is ready or the deadline passes. Returns the index of the first ready source
// (in argument order), or -1 on timeout. Null entries are skipped.
int Select(std::initializer_list<const Waitable*> sources, std::optional<TimePoint> deadline = std::nullopt);
int Select(const std::vector<const Waitable*>& sources, std::optional<TimePoint> deadline = std::nullopt);

}  // namespace tw::base
