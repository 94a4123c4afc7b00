/*
 * Wraps an eventfd that stays readable once set, since nothing here reads its counter back to
 * zero.
 */
#include "base/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tw::base {

int NewEventFd(bool set) { return ::eventfd(set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SetEventFd(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void CloseEventFd(int fd) { ::close(fd); }

}  // namespace tw::base
