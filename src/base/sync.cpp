/*
 * Lets threads block until a one-time signal fires or one of several sources is ready. Firing sets
 * the flag under the mutex, then notifies direct waiters, wakes the Waiters that Select registered
 * and runs the callbacks, in that order. Select registers its Waiter only when no source is ready
 * at first.
 */
#include "base/sync.h"

#include <algorithm>
#include <cstdint>

#include "base/event_fd.h"

namespace tw::base {

void Waiter::Wake() {
  {
    MutexLock lk(mu_);
    woken_ = true;
  }
  cv_.NotifyAll();
}

bool Waiter::WaitUntil(std::optional<TimePoint> deadline) {
  MutexLock lk(mu_);
  while (!woken_) {
    if (!deadline) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *deadline) && !woken_) {
      return false;
    }
  }
  // Cleared on the way out, not on entry, so a wake that comes before the next wait still ends
  // that wait at once.
  woken_ = false;
  return true;
}

void WaiterList::Add(Waiter* w) {
  MutexLock lk(mu_);
  waiters_.push_back(w);
}

void WaiterList::Remove(Waiter* w) {
  MutexLock lk(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::WakeAll() {
  // Waking under the list's lock keeps a waiter alive until it has been woken: Remove blocks meanwhile.
  MutexLock lk(mu_);
  for (Waiter* w : waiters_) w->Wake();
}

Signal::~Signal() {
  if (fd_ >= 0) CloseEventFd(fd_);
}

bool Signal::Fire() {
  std::vector<std::function<void()>> callbacks;
  {
    MutexLock lk(mu_);
    if (fired_) return false;
    fired_ = true;
    // Done under the same lock as fired_: an eventfd that fd() made earlier is set here, and one
    // made later starts out from fired_.
    if (fd_ >= 0) SetEventFd(fd_);
    callbacks.swap(callbacks_);
  }
  cv_.NotifyAll();
  waiters_.WakeAll();
  for (auto& fn : callbacks) fn();
  return true;
}

bool Signal::Fired() const {
  MutexLock lk(mu_);
  return fired_;
}

void Signal::Wait() const {
  MutexLock lk(mu_);
  while (!fired_) cv_.Wait(mu_);
}

bool Signal::WaitUntil(TimePoint deadline) const {
  MutexLock lk(mu_);
  while (!fired_) {
    if (!cv_.WaitUntil(mu_, deadline)) return fired_;
  }
  return true;
}

void Signal::OnFire(std::function<void()> fn) const {
  {
    MutexLock lk(mu_);
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

int Signal::fd() const {
  MutexLock lk(mu_);
  if (fd_ < 0) fd_ = NewEventFd(fired_);
  return fd_;
}

int Select(const std::vector<const Waitable*>& sources, std::optional<TimePoint> deadline) {
  auto first_ready = [&]() -> int {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] && sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };
  int i = first_ready();
  if (i >= 0) return i;
  Waiter w;
  for (auto* s : sources) {
    if (s) s->AddWaiter(&w);
  }
  for (;;) {
    // Looked at again after registering: a source that turned ready between the first look and
    // AddWaiter had no waiter to wake.
    i = first_ready();
    if (i >= 0) break;
    if (!w.WaitUntil(deadline)) {
      i = first_ready();
      break;
    }
  }
  // w lives in this stack frame, so the sources must drop it before the return.
  for (auto* s : sources) {
    if (s) s->RemoveWaiter(&w);
  }
  return i;
}

int Select(std::initializer_list<const Waitable*> sources, std::optional<TimePoint> deadline) {
  return Select(std::vector<const Waitable*>(sources), deadline);
}

}  // namespace tw::base
