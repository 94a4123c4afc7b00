// Windows has no descriptor that poll() could watch beside sockets: Signal::fd() is -1 there, and code
// built for Windows waits on signals with Wait, WaitUntil or Select.
#include "base/event_fd.h"

namespace tw::base {

int NewEventFd(bool) { return -1; }
void SetEventFd(int) {}
void CloseEventFd(int) {}

}  // namespace tw::base
