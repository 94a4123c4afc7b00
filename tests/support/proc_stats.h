// What a running process holds, read from /proc: for leak checks of the programs under test and of the test
// process itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

namespace tw::test {

struct ProcStats {
  int fds = -1;      // open descriptors
  int sockets = -1;  // of them, sockets
  int threads = -1;
  long rssKiB = -1;  // resident set (VmRSS)
  long vmKiB = -1;   // address space (VmSize)
};

// -1 fields when the process is gone.
ProcStats StatsOf(pid_t pid);
// The direct children of a process, from every one of its threads.
std::set<pid_t> ChildrenOf(pid_t pid);
// Running or stopped, and not a zombie.
bool Alive(pid_t pid);
// Polls until the process has no children or the limit passes; true when none are left.
bool WaitNoChildren(pid_t pid, std::chrono::milliseconds limit);
// Waits until pid no longer runs; false when it still does after limit.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit);
// Polls until the process's descriptor and thread counts equal want (or the limit passes); the last reading.
ProcStats WaitSettled(pid_t pid, int fds, int threads, std::chrono::milliseconds limit);

}  // namespace tw::test
