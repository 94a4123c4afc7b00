// Every end-to-end test is bounded by CTest at 240 s; one still running at 200 s hangs, and the watchdog
// then writes every thread's stack and ends the program, taking its children with it, before CTest kills it
// blind (gdb takes up to a minute for the stacks).
#include <chrono>

#include "support/test_watchdog.h"

namespace {

[[maybe_unused]] const bool kWatchdog = tw::test::InstallTestWatchdog(std::chrono::seconds(200));

}  // namespace
