// The part of base/io.h the Windows build has so far: error texts of the C library's errno.
#include <cstring>
#include <string>

#include "base/io.h"

namespace tw::base {

Error ErrnoError(std::string_view op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

}  // namespace tw::base
