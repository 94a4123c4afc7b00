#include "base/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tw::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error ErrnoError(std::string_view op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

FdStream::FdStream(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdStream::~FdStream() = default;

Result<size_t> FdStream::Read(char* buf, size_t cap) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    if (p[1].revents) return Error(kErrClosed);
    ssize_t r = ::read(fd_, buf, cap);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Error(kErrEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return ErrnoError("read", errno);
  }
}

Error FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Error();
}

bool FdStream::Interrupt() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

}  // namespace tw::base
