/*
 * Gives the calling process a network namespace with loopback up, and changes such namespaces by
 * running tools in child processes. EnterLoopbackNetwork comes first; the tools then work with the
 * rights it gained, which RunNetworkTool carries across the exec. BlockUdpPort is built on that
 * function and remembers in a static flag that its table exists.
 */
#include "support/loopback_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"

namespace tw::test {

namespace {

// The text goes out in a single write, because the kernel accepts an id map only as one write; a
// short write is therefore an error and isn't continued.
base::Error writeFile(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError(std::string("open ") + path, errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::ErrnoError(std::string("write ") + path, errno);
  }
  return {};
}

base::Error runNft(const std::vector<std::string>& args) { return RunNetworkTool("/usr/sbin/nft", args); }

}  // namespace

// Only system calls between fork and exec.
base::Error RunNetworkTool(const std::string& binary, const std::vector<std::string>& args, int netnsFd) {
  // The argument array is built before the fork, since allocating in the child of a threaded
  // process could deadlock. For /usr/sbin/ip, argv[0] is "ip".
  std::vector<char*> argv;
  std::string name = binary.substr(binary.rfind('/') + 1);
  argv.push_back(name.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::ErrnoError("fork", errno);
  if (pid == 0) {
    // Only the child changes namespace. Exit codes 120 to 123 tell which preparation failed; the
    // message shows the raw wait status, so 123 appears as 31488 (123 * 256).
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(123);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(120);
    // A capability can be raised as ambient only if it is both permitted and inheritable, so this
    // comes before the prctl.
    data[0].inheritable |= 1u << CAP_NET_ADMIN;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(121);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) ::_exit(122);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return base::ErrnoError("waitpid", errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd = name;
    for (const std::string& a : args) cmd += " " + a;
    return base::Error(cmd + " failed with status " + std::to_string(status) +
                       (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (is " + binary + " installed?)" : ""));
  }
  return {};
}

base::Error BlockUdpPort(uint16_t port) {
  const std::string p = std::to_string(port);
  // One table of this namespace's own; a second call adds its rules to the same chain.
  static bool made = false;
  if (!made) {
    if (base::Error err = runNft({"add", "table", "inet", "tw_test"})) return err;
    if (base::Error err =
            runNft({"add", "chain", "inet", "tw_test", "out", "{ type filter hook output priority 0; }"})) {
      return err;
    }
    // Set only once both commands have worked, so a call after a failure tries them again.
    made = true;
  }
  // On loopback both directions leave through the output hook: datagrams to the port match dport,
  // and those from it match sport.
  if (base::Error err = runNft({"add", "rule", "inet", "tw_test", "out", "udp", "dport", p, "drop"})) return err;
  return runNft({"add", "rule", "inet", "tw_test", "out", "udp", "sport", p, "drop"});
}

base::Error EnterLoopbackNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return base::ErrnoError("unshare network namespace", errno);
    // Not root: a user namespace of our own grants the right to make a network namespace.
    const uid_t uid = ::getuid();
    // Both ids are read before the unshare; afterwards, with no map written yet, they would read
    // as the overflow id.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return base::ErrnoError("unshare user namespace", errno);
    // Without privileges the kernel refuses a gid_map until setgroups is denied, so this must come
    // first.
    if (base::Error err = writeFile("/proc/self/setgroups", "deny")) return err;
    // Maps one id to itself: for user 1000 the line is "1000 1000 1".
    if (base::Error err = writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
      return err;
    if (base::Error err = writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return err;
  }
  // A new namespace starts with lo down. The socket serves only as a handle for the ioctls.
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
