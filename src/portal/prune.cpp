#include "portal/prune.h"
#include "base/sync.h"

namespace tw::portal {

Pruner::Pruner(Store& store, Clock clock, std::chrono::milliseconds every)
    : store_(store), clock_(std::move(clock)), every_(every) {
  thread_ = std::thread([this] {
    base::MutexLock lock(mu_);
    while (!stop_) {
      lock.Unlock();
      RunOnce(store_, clock_);
      lock.Lock();
      auto deadline = base::Clock::now() + every_;
      while (!stop_ && wake_.WaitUntil(mu_, deadline)) {
      }
    }
  });
}

Pruner::~Pruner() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

void Pruner::RunOnce(Store& store, const Clock& clock) {
  auto pruned = store.Prune(clock() / 1000);
  if (!pruned.ok()) ReportStoreFailure(pruned.error());
}

}  // namespace tw::portal
