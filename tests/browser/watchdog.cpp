// Every test of this suite is bounded: the longest take some 20 s against a real browser on a loaded
// two-core machine (ThreadSanitizer makes them several times slower), so a test past its limit hangs.
#include <chrono>

#include "support/test_watchdog.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kLimit{200};
#else
constexpr std::chrono::seconds kLimit{90};
#endif

[[maybe_unused]] const bool kWatchdog = tw::test::InstallTestWatchdog(kLimit);

}  // namespace
