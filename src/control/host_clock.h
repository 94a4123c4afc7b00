// The host run loop's view of time: the Unix second it judges expiries by, and its waits between rounds.
//
// A seam so that the loop's state machine (taken sessions, expiries, heartbeat rounds) can be driven by a
// test clock without waiting. Implementations are called from the loop and the heartbeat task at once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace tw::control {

class HostClock {
 public:
  virtual ~HostClock() = default;
  // The current Unix second.
  virtual int64_t UnixNow() const = 0;
  // A steady time for periods (the heartbeat's ticks); only differences mean anything.
  virtual base::Clock::time_point Monotonic() const = 0;
  // Waits for d, or until ctx ends; then ctx's error, else none.
  virtual base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) const = 0;

  // The system's clock and real waits.
  static std::shared_ptr<const HostClock> System();
};

}  // namespace tw::control
