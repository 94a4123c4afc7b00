#include "portal/prune.h"

namespace tw::portal {

Pruner::Pruner(Store& store, Clock clock, std::chrono::milliseconds every)
    : store_(store), clock_(std::move(clock)), every_(every) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      RunOnce(store_, clock_);
      lock.lock();
      wake_.wait_for(lock, every_, [this] { return stop_; });
    }
  });
}

Pruner::~Pruner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Pruner::RunOnce(Store& store, const Clock& clock) {
  auto pruned = store.Prune(clock() / 1000);
  if (!pruned.ok()) ReportStoreFailure(pruned.error());
}

}  // namespace tw::portal
