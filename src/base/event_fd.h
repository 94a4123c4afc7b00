// The pollable descriptor behind Signal::fd(): one per platform (an eventfd on Linux).
#pragma once

namespace tw::base {

// A new descriptor, readable from the start when set is true; -1 when the platform has none.
int NewEventFd(bool set);
// Makes the descriptor readable for good.
void SetEventFd(int fd);
void CloseEventFd(int fd);

}  // namespace tw::base
