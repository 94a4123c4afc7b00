#include "support/lan_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "support/loopback_network.h"

namespace tw::test {

namespace {

// The namespace of a process, as its inode.
ino_t netnsOf(const std::string& pid) {
  struct stat st;
  return ::stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

base::Result<std::unique_ptr<LanNetwork>> LanNetwork::Create() {
  // tw0 goes into this process's namespace: never into the machine's own.
  ino_t self = netnsOf("self");
  if (self == 0 || self == netnsOf("1")) return base::Error("the test process has no network namespace of its own");
  std::unique_ptr<LanNetwork> n(new LanNetwork());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) return base::ErrnoError("fork", errno);
  if (pid == 0) {
    // Only system calls: the test process may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char result = ::unshare(CLONE_NEWNET) == 0 ? 0 : static_cast<char>(errno);
    (void)!::write(ready[1], &result, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  n->holder_ = pid;
  char result = -1;
  ssize_t got = ::read(ready[0], &result, 1);
  ::close(ready[0]);
  if (got != 1) return base::Error("the namespace holder ended");
  if (result != 0) return base::ErrnoError("unshare network namespace", result);
  n->netns_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (n->netns_ < 0) return base::ErrnoError("open the namespace", errno);

  const std::string ip = "/usr/sbin/ip";
  if (base::Error e = RunNetworkTool(ip, {"link", "add", "tw0", "type", "veth", "peer", "name", "tw1", "netns",
                                          std::to_string(pid)})) {
    return base::Error("veth pair refused: " + e.message());
  }
  for (const auto& [args, there] :
       std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"addr", "add", std::string(kHere) + "/24", "dev", "tw0"}, false},
           {{"link", "set", "tw0", "up"}, false},
           {{"link", "set", "lo", "up"}, true},
           {{"addr", "add", std::string(kThere) + "/24", "dev", "tw1"}, true},
           {{"link", "set", "tw1", "up"}, true},
           // A browser offers only the address of its default route until media permission is given, as on
           // any LAN; this namespace forwards nothing, so traffic still stays on the pair.
           {{"route", "add", "default", "via", kHere, "dev", "tw1"}, true},
       }) {
    if (base::Error e = RunNetworkTool(ip, args, there ? n->netns_ : -1)) return e;
  }
  return n;
}

LanNetwork::~LanNetwork() {
  if (netns_ >= 0) ::close(netns_);
  if (holder_ > 0) {
    // The namespace, and tw1 with it (and so tw0), go with the last process in it.
    ::kill(holder_, SIGKILL);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
}

std::vector<std::string> LanNetwork::There() const {
  return {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
}

}  // namespace tw::test
