// SIGINT and SIGTERM as a cancellation: the way every program of the package stops.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::base {

// Blocks SIGINT and SIGTERM in the calling thread. Call it first in main, before any thread exists, so that
// every thread inherits the mask and only a StopSignals watch receives them. Children start with an empty
// mask (Process), so they still see their own signals.
void BlockStopSignals();

// Cancels ctx on SIGINT or SIGTERM, read from a signalfd on a thread of its own. The signals must have been
// blocked with BlockStopSignals.
class StopSignals {
 public:
  explicit StopSignals(Ctx ctx);
  ~StopSignals() { Release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stops watching (idempotent); a later signal stays pending, blocked.
  void Release();
  // True once a signal has cancelled the context.
  bool Signalled() const { return signalled_.load(); }

 private:
  Ctx ctx_;
  UniqueFd fd_;
  Signal stop_;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

}  // namespace tw::base
