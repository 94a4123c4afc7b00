// Chan<T>: a bounded multi-producer multi-consumer queue with close, waitable in Select.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/sync.h"

namespace tw::base {

enum class RecvStatus { kOk, kClosed, kCancelled, kTimeout };

// Bounded multi-producer multi-consumer queue. Overflow policy is the caller's: TrySend refuses when full,
// Send blocks until there is room, the channel is closed, or the context ends. Closing keeps what is queued
// for receivers; Ready() means "a receive would not block" (an item is queued or the channel is closed).
template <typename T>
class Chan : public Waitable {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool TrySend(T v) {
    {
      MutexLock lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    recv_waiters_.WakeAll();
    return true;
  }

  // False when the channel is closed (or closes while waiting), or ctx ends before there is room.
  bool Send(const Context& ctx, T v);

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      MutexLock lk(mu_);
      if (q_.empty()) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    send_waiters_.WakeAll();
    return out;
  }

  // Blocks until an item arrives (kOk, *out set), the channel is closed and empty (kClosed), ctx ends
  // (kCancelled; ctx may be null), or the deadline passes (kTimeout).
  RecvStatus Recv(const Context* ctx, T* out, std::optional<TimePoint> deadline = std::nullopt);

  void Close() {
    {
      MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    recv_waiters_.WakeAll();
    send_waiters_.WakeAll();
  }
  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lk(mu_);
    return q_.size();
  }

  bool Ready() const override {
    MutexLock lk(mu_);
    return closed_ || !q_.empty();
  }
  void AddWaiter(Waiter* w) const override { recv_waiters_.Add(w); }
  void RemoveWaiter(Waiter* w) const override { recv_waiters_.Remove(w); }

 private:
  // Readiness for sending, so Send can wait on room and a context together.
  struct Room : Waitable {
    const Chan* c;
    explicit Room(const Chan* ch) : c(ch) {}
    bool Ready() const override {
      MutexLock lk(c->mu_);
      return c->closed_ || c->q_.size() < c->cap_;
    }
    void AddWaiter(Waiter* w) const override { c->send_waiters_.Add(w); }
    void RemoveWaiter(Waiter* w) const override { c->send_waiters_.Remove(w); }
  };

  const size_t cap_;
  mutable Mutex mu_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  mutable WaiterList recv_waiters_;
  mutable WaiterList send_waiters_;
};

template <typename T>
bool Chan<T>::Send(const Context& ctx, T v) {
  Room room(this);
  for (;;) {
    {
      MutexLock lk(mu_);
      if (closed_) return false;
      if (q_.size() < cap_) {
        q_.push_back(std::move(v));
        lk.Unlock();
        recv_waiters_.WakeAll();
        return true;
      }
    }
    if (ctx.Cancelled()) return false;
    Select({&room, &ctx});
  }
}

template <typename T>
RecvStatus Chan<T>::Recv(const Context* ctx, T* out, std::optional<TimePoint> deadline) {
  for (;;) {
    if (auto v = TryRecv()) {
      *out = std::move(*v);
      return RecvStatus::kOk;
    }
    if (Closed()) {
      // An item may have been queued just before the close.
      if (auto v = TryRecv()) {
        *out = std::move(*v);
        return RecvStatus::kOk;
      }
      return RecvStatus::kClosed;
    }
    if (ctx && ctx->Cancelled()) return RecvStatus::kCancelled;
    if (Select({this, ctx}, deadline) < 0) return RecvStatus::kTimeout;
  }
}

}  // namespace tw::base
