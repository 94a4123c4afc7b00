// Bounds every test of a program: a test still running after its limit is a hang. The watchdog names the
// test, writes every thread's stack (through gdb, when it is installed) and ends the process with status 1
// at once, instead of leaving CTest to wait out its own timeout with the test's children still around.
//
//   // in one source file of the suite:
//   const bool kWatchdog = tw::test::InstallTestWatchdog(std::chrono::seconds(90));
//
// TW_TEST_LIMIT_SECONDS in the environment replaces the limit (0 turns the watchdog off, for a debugger).
#pragma once

#include <chrono>

namespace tw::test {

// Registers the watchdog with googletest; its thread starts with the first test, so this may run in a
// static initialiser of a suite that must stay single-threaded until main. Returns true.
bool InstallTestWatchdog(std::chrono::seconds limit);

}  // namespace tw::test
