// Access to Xlib's own display lock, for the one place that has to mend it.
#pragma once

typedef struct _XDisplay Display;

namespace tw::desktop {

// After a broken connection, libX11 releases the display lock before it calls the I/O error exit handler,
// and when the handler returns, the interrupted call (XSync, XPending, ...) unlocks it once more on its way
// out. Called from the exit handler, this takes the lock back when it is free, so that unlock is balanced
// and cannot release another thread's hold on the display. A lock that is still held is left alone.
void RetakeDisplayLock(Display* dpy);

// True when the display lock is free at the time of the call (for tests).
bool DisplayLockFree(Display* dpy);

}  // namespace tw::desktop
