// Each soak is bounded: the longest runs some four minutes on a loaded two-core machine, so one past its
// limit hangs; the watchdog then writes the stacks and ends the run before CTest's own time-out.
#include <chrono>

#include "support/test_watchdog.h"

namespace {

[[maybe_unused]] const bool kWatchdog = tw::test::InstallTestWatchdog(std::chrono::seconds(480));

}  // namespace
