// Happens-before annotations for hand-overs through libraries whose locks a thread checker cannot see
// (GLib's are futex-based). No-ops outside ThreadSanitizer builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tw::base {

// Everything this thread wrote before TsanRelease(p) is visible to a thread after its TsanAcquire(p).
inline void TsanRelease(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}
inline void TsanAcquire(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
}

}  // namespace tw::base
