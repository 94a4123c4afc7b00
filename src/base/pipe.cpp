/*
 * Creates pipes and writes to them so that another thread can end a blocked write. Write counts
 * itself in active_ under the mutex, then writes and polls without it. Close sets closed_ and
 * signals the eventfd; whichever call finds closed_ set and active_ at zero closes the descriptor.
 */
#include "base/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw::base {

Result<PipeEnds> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  PipeEnds ends;
  ends.read.Reset(p[0]);
  ends.write.Reset(p[1]);
  return ends;
}

PipeWriter::PipeWriter(UniqueFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking underneath, so that a write on a full pipe waits in poll() where Close can wake it.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

PipeWriter::~PipeWriter() { (void)Close(); }

void PipeWriter::ReleaseLocked() {
  if (closed_ && active_ == 0) fd_.Reset();
}

Error PipeWriter::Write(std::string_view data) {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !fd_.valid()) return Error(kErrClosed);
    ++active_;
    fd = fd_.get();
  }
  Error err;
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w >= 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = ErrnoError("write", errno);
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      err = ErrnoError("write", errno);
      break;
    }
    if (p[1].revents) {
      err = Error(kErrClosed);
      break;
    }
  }
  std::lock_guard lk(mu_);
  --active_;
  // Even a Write that got all its data out reports kErrClosed when Close came in before this
  // point.
  if (!err && closed_) err = Error(kErrClosed);
  ReleaseLocked();
  return err;
}

Error PipeWriter::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Error();
  closed_ = true;
  // Nothing reads this eventfd, so it stays readable and wakes every Write that polls, not just
  // the first.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  ReleaseLocked();
  return Error();
}

}  // namespace tw::base
