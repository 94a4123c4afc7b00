// Cancellation tokens: a tree of contexts with deadlines.
//
// A context ends when it is cancelled, when its deadline passes, or when its parent ends; its children end
// with it. Err() is none while it runs and then "context canceled" or "context deadline exceeded". Done()
// is a Signal, so a context can be waited on alongside channels (Select) or polled through fd().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace tw::base {

inline constexpr Kind kErrCanceled{"context canceled"};
inline constexpr Kind kErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public Waitable, public std::enable_shared_from_this<Context> {
 public:
  // A new root: ends only when cancelled.
  static Ctx Background();

  // Ends this context and its children with "context canceled" (no effect once ended).
  void Cancel() { End(Error(kErrCanceled)); }
  // None while running; then the reason it ended.
  Error Err() const;
  // True from the moment the context starts ending, before its children and its Done have been told.
  bool Cancelled() const { return ended_.load(std::memory_order_acquire); }
  const Signal& Done() const { return done_; }
  int fd() const { return done_.fd(); }
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Waits until the context ends or the deadline passes; false on timeout.
  bool WaitUntil(TimePoint deadline) const { return done_.WaitUntil(deadline); }

  bool Ready() const override { return done_.Fired(); }
  void AddWaiter(Waiter* w) const override { done_.AddWaiter(w); }
  void RemoveWaiter(Waiter* w) const override { done_.RemoveWaiter(w); }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() override;

 private:
  friend Ctx WithCancel(const Ctx& parent);
  friend Ctx WithDeadline(const Ctx& parent, TimePoint deadline);
  friend class DeadlineTimer;
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void End(Error why);
  void Adopt(const Ctx& child);

  mutable Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  std::atomic<bool> ended_{false};
  Signal done_;
  std::optional<TimePoint> deadline_;
  std::vector<std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
};

Ctx WithCancel(const Ctx& parent);
// The child also ends at the deadline (or earlier, with its parent).
Ctx WithDeadline(const Ctx& parent, TimePoint deadline);
inline Ctx WithTimeout(const Ctx& parent, Clock::duration d) { return WithDeadline(parent, Clock::now() + d); }

// Sleeps for d or until ctx ends; returns ctx's error when it ended first.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace tw::base
