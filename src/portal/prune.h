// The periodic removal of rows nothing needs any more (Store::Prune): without it, every unauthenticated
// enrollment start would leave its flow and nonce behind for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "portal/service.h"
#include "portal/store.h"

namespace tw::portal {

class Pruner {
 public:
  static constexpr std::chrono::milliseconds kEvery{60'000};

  // Prunes at once, then every `every`, on a thread of its own until destroyed.
  Pruner(Store& store, Clock clock, std::chrono::milliseconds every = kEvery);
  ~Pruner();
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  // One round as the thread runs it, for a driver on another loop; a failure is reported, not returned.
  static void RunOnce(Store& store, const Clock& clock);

 private:
  Store& store_;
  Clock clock_;
  std::chrono::milliseconds every_;
  base::Mutex mu_;
  base::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tw::portal
