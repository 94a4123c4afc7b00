#include "support/loopback_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io.h"

namespace tw::test {

namespace {

base::Error writeFile(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError(std::string("open ") + path, errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::ErrnoError(std::string("write ") + path, errno);
  }
  return {};
}

}  // namespace

base::Error EnterLoopbackNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return base::ErrnoError("unshare network namespace", errno);
    // Not root: a user namespace of our own grants the right to make a network namespace.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return base::ErrnoError("unshare user namespace", errno);
    if (base::Error err = writeFile("/proc/self/setgroups", "deny")) return err;
    if (base::Error err = writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
      return err;
    if (base::Error err = writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return err;
  }
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return base::ErrnoError("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return base::ErrnoError("get lo flags", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return base::ErrnoError("bring lo up", errno);
  return {};
}

}  // namespace tw::test
