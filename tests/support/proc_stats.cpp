/*
 * Reads a process's descriptors, threads, memory, children and state from /proc. StatsOf,
 * ChildrenOf and Alive each take one snapshot; the Wait functions repeat a snapshot every 10 ms
 * until it fits or a steady-clock deadline passes. Nothing is kept between calls.
 */
#include "support/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw::test {

namespace fs = std::filesystem;

ProcStats StatsOf(pid_t pid) {
  ProcStats s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  int fds = 0, sockets = 0;
  // When pid is the calling process, the descriptor that this iterator holds open is counted as
  // well.
  for (fs::directory_iterator it(base + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++fds;
    // A separate error code: a descriptor closed between listing and reading must not end the
    // whole count.
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  // A listing that failed part way would give a wrong count, so all fields stay -1.
  if (ec) return s;
  s.fds = fds;
  s.sockets = sockets;
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") in >> s.threads;
    if (key == "VmRSS:") in >> s.rssKiB;
    if (key == "VmSize:") in >> s.vmKiB;
  }
  return s;
}

// A process that has gone yields an empty set, so WaitNoChildren counts it as having no children.
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream f(it->path() / "children");
    pid_t c;
    while (f >> c) out.insert(c);
  }
  return out;
}

bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // "pid (comm) S ...": the state follows the last ')', since comm may hold anything.
  auto close = all.rfind(')');
  // For "42 (my) x) S 1" the last ')' is at 9 and the state at 11. A vanished process reads as
  // empty text and ends here.
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  return all[close + 2] != 'Z' && all[close + 2] != 'X';
}

bool WaitNoChildren(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ChildrenOf(pid).empty()) {
    // Checked after the look at /proc, so a limit of zero still gets one reading.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Does not say whether the counts were reached: the caller compares the returned reading, which on
// a timeout shows what was still held.
ProcStats WaitSettled(pid_t pid, int fds, int threads, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ProcStats s = StatsOf(pid);
    if ((s.fds == fds && s.threads == threads) || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tw::test
