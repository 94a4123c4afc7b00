// The part of base/io.h the Windows build has so far: owned C runtime descriptors and error texts of the C
// library's errno.
#include <io.h>

#include <cstring>
#include <string>

#include "base/io.h"

namespace tw::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

Error ErrnoError(std::string_view op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

}  // namespace tw::base
