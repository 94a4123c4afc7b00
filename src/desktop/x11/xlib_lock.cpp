// Xlibint.h defines macros (min, max, Data, ...) that clash with the standard library: it stays alone in
// this file.
#include "desktop/x11/xlib_lock.h"

#include <pthread.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
// clang-format on

namespace tw::desktop {
namespace {

// The display lock is the first member of libX11's lock record (a pthread mutex pointer) and has been
// since threads were added; the record itself is private to libX11. Null before XInitThreads.
pthread_mutex_t* displayMutex(Display* dpy) {
  if (dpy == nullptr || dpy->lock == nullptr) return nullptr;
  return *reinterpret_cast<pthread_mutex_t**>(dpy->lock);
}

}  // namespace

void RetakeDisplayLock(Display* dpy) {
  if (pthread_mutex_t* m = displayMutex(dpy)) (void)pthread_mutex_trylock(m);
}

bool DisplayLockFree(Display* dpy) {
  pthread_mutex_t* m = displayMutex(dpy);
  if (m == nullptr || pthread_mutex_trylock(m) != 0) return false;
  pthread_mutex_unlock(m);
  return true;
}

}  // namespace tw::desktop
