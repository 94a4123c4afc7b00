// Every end-to-end test is bounded by CTest at 240 s; one still running at 200 s hangs, and the watchdog
// then names it and writes every thread's stack (gdb takes up to a minute), instead of CTest killing it
// blind.
#include <chrono>

#include "support/test_watchdog.h"

namespace {

[[maybe_unused]] const bool kWatchdog = tw::test::InstallTestWatchdog(std::chrono::seconds(200));

}  // namespace
