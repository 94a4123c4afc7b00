// Child processes: path lookup, spawning with chosen standard streams, signalling and reaping.
//
// A Process holds a pidfd for its child, so signals never reach a recycled pid and reaping does not race
// with other children. Nothing is left behind: destroying a Process kills and reaps a child still running.
//
// Reaping is done by this class only. A process that sets SIGCHLD to SIG_IGN or reaps with waitpid(-1)
// elsewhere takes the exit status away from it (Wait then reports code -1).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::base {

// Resolves a command name like a shell: a name containing '/' is used unchanged (it must exist, not be a
// directory, and be executable); otherwise each absolute directory of $PATH is searched in order. Relative
// entries of $PATH (and empty ones, which mean the current directory) are skipped, so a command is never
// picked up from wherever the program happens to run.
Result<std::string> LookPath(std::string_view name);

// Makes writing to a pipe whose reader has gone fail with EPIPE instead of ending this process: SIGPIPE is
// set to be ignored, once, if it was at its default. Spawn does this itself for a kPipe standard input;
// call it before writing to a child through a pipe made elsewhere (kFd).
void IgnoreSigpipe();

struct ExitStatus {
  int code = -1;   // exit code, or -1 when killed by a signal
  int signal = 0;  // the signal that ended the process, or 0
  bool Success() const { return code == 0; }
  // "exit status 1", "signal: killed", "signal: terminated".
  std::string Text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessSpec {
  std::string path;               // executable to run (already resolved); also argv[0]
  std::vector<std::string> args;  // arguments after argv[0]
  enum class Stdio { kNull, kInherit, kPipe, kFd };
  Stdio in = Stdio::kNull, out = Stdio::kNull, err = Stdio::kNull;
  // For kFd: duplicated into the child; the caller keeps ownership.
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::optional<std::vector<std::string>> env;  // "KEY=value" entries; nullopt inherits the environment
  // The child gets SIGKILL when its parent goes away. Linux ties this to the *thread* that spawned the
  // child: spawn from a thread that lives as long as the child should (the main thread, or the session's
  // own task), never from a short-lived helper thread.
  bool kill_with_parent = false;
  // The child leads a process group of its own, and whatever is left in that group is killed (SIGKILL) the
  // moment the child has exited, before it is reaped, so the group's id cannot have been reused by then.
  bool own_group = false;
};

// A started child. Methods are thread-safe.
//
// The child starts with an empty signal mask and default signal dispositions, and with no descriptors
// other than 0-2. A pipe for standard input makes the parent ignore SIGPIPE (once, if it was at its
// default), so writing to a child that has exited fails with EPIPE instead of ending the parent.
class Process {
 public:
  // Exec failures (missing file, no permission) are reported here, not as a later exit.
  static Result<std::unique_ptr<Process>> Spawn(const ProcessSpec& cmd);
  // Kills (SIGKILL) and reaps a child still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The parent's pipe ends (kPipe); each may be taken once, later calls give an empty UniqueFd.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Sends sig; a no-op (no error) once the child has exited.
  Error Signal(int sig);
  Error Kill();
  // Sends sig to the child's whole process group (own_group); a no-op once the child has been reaped.
  Error SignalGroup(int sig);
  // Blocks until the child has exited; every caller gets the same status.
  ExitStatus Wait();
  std::optional<ExitStatus> TryWait();
  // Fires once the child has been reaped (by Wait, TryWait or the waiter).
  const tw::base::Signal& Exited() const;
  // Starts a task that waits for the exit, so Exited() fires without anyone calling Wait. Idempotent.
  void StartWaiter();
  // Kills the child when ctx ends (at once when it has ended). Registers on ctx's Done signal, no thread;
  // the registration holds only a weak reference, so the Process may be destroyed first.
  void KillOnCancel(const Ctx& ctx);

 private:
  struct State;
  Process(pid_t pid, std::shared_ptr<State> state);

  pid_t pid_;
  std::shared_ptr<State> state_;
  Mutex mu_;
  UniqueFd stdin_ GUARDED_BY(mu_), stdout_ GUARDED_BY(mu_), stderr_ GUARDED_BY(mu_);
  std::thread waiter_ GUARDED_BY(mu_);
};

}  // namespace tw::base
