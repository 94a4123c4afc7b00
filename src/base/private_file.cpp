#include "base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/io.h"
#include "base/paths.h"

namespace tw::base {

namespace {

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Error();
}

}  // namespace

Error WritePrivateFile(const std::string& path, std::string_view data, const PrivateFileOptions& options) {
  const std::string dir = DirName(path);
  std::string suffix(8, '\0');
  if (Error e = RandomBytes(suffix.data(), suffix.size())) return e;
  const std::string tmp = dir + "/" + options.temp_prefix + HexEncode(suffix) + options.temp_suffix;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return ErrnoError("open " + tmp, errno);

  Error err = writeAll(fd.get(), data, tmp);
  if (!err && ::fsync(fd.get()) != 0) err = ErrnoError("sync " + tmp, errno);
  if (!err && ::close(fd.Release()) != 0) err = ErrnoError("close " + tmp, errno);
  if (!err) {
    if (options.keep_existing) {
      if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = ErrnoError("link " + tmp, errno);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      err = ErrnoError("rename " + tmp, errno);
    }
  }
  fd.Reset();
  // After a successful rename nothing is left under the temporary name and this finds nothing.
  ::unlink(tmp.c_str());
  if (err) return err;

  // Make the new name itself durable; the new content is in place either way, so a failure here is none.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return Error();
}

}  // namespace tw::base
