/*
 * Turns SIGINT and SIGTERM into a context cancellation: a thread polls a signalfd for the two
 * signals and stop_ for the request to end, which Release fires before joining.
 */
#include "base/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tw::base {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(Ctx ctx) : ctx_(std::move(ctx)) {
  sigset_t set = stopSet();
  fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Checked before the read, so when both are ready the signal is left unread and pending.
      if (p[1].revents) return;
      signalfd_siginfo info;
      if (::read(fd_.get(), &info, sizeof info) == sizeof info) {
        signalled_.store(true);
        ctx_->Cancel();
      }
    }
  });
}

void StopSignals::Release() {
  if (!thread_.joinable()) return;
  stop_.Fire();
  thread_.join();
}

}  // namespace tw::base
