#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>

namespace tw::base {

// One process-wide thread ends contexts at their deadlines. It is never destroyed, so contexts may end
// during static destruction without touching a dead timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();
    return *t;
  }

  void Schedule(TimePoint at, std::weak_ptr<Context> ctx) {
    {
      MutexLock lk(mu_);
      due_.emplace(at, std::move(ctx));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.NotifyOne();
  }

 private:
  void Run() {
    MutexLock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto at = due_.begin()->first;
      if (Clock::now() < at) {
        cv_.WaitUntil(mu_, at);
        continue;
      }
      auto weak = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lk.Unlock();
      if (auto ctx = weak.lock()) ctx->End(Error(kErrDeadlineExceeded));
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<TimePoint, std::weak_ptr<Context>> due_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

Context::~Context() = default;

Ctx Context::Background() { return std::make_shared<Context>(Private{}); }

Error Context::Err() const {
  MutexLock lk(mu_);
  return err_;
}

void Context::End(Error why) {
  std::vector<std::weak_ptr<Context>> children;
  {
    MutexLock lk(mu_);
    if (err_) return;
    err_ = std::move(why);
    ended_.store(true, std::memory_order_release);
    children.swap(children_);
  }
  // Children end first, so whatever runs on this context's Done (closing an input, say) finds every
  // context below it already ended.
  Error err = Err();
  for (auto& w : children) {
    if (auto c = w.lock()) c->End(err);
  }
  done_.Fire();
}

void Context::Adopt(const Ctx& child) {
  Error parent_err;
  {
    MutexLock lk(mu_);
    if (!err_) {
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
      return;
    }
    parent_err = err_;
  }
  child->End(parent_err);
}

Ctx WithCancel(const Ctx& parent) {
  auto c = std::make_shared<Context>(Context::Private{});
  if (parent) {
    c->deadline_ = parent->deadline_;
    parent->Adopt(c);
  }
  return c;
}

Ctx WithDeadline(const Ctx& parent, TimePoint deadline) {
  auto c = std::make_shared<Context>(Context::Private{});
  c->deadline_ = deadline;
  if (parent) {
    if (parent->deadline_ && *parent->deadline_ < deadline) c->deadline_ = parent->deadline_;
    parent->Adopt(c);
  }
  if (Clock::now() >= deadline) {
    c->End(Error(kErrDeadlineExceeded));
  } else {
    DeadlineTimer::Get().Schedule(deadline, c);
  }
  return c;
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitUntil(Clock::now() + d)) return ctx.Err();
  return Error();
}

}  // namespace tw::base
