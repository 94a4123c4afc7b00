#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tw::base {
namespace {

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Go's names for the signals, so exit texts read the same as the rest of the system's.
const char* SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(sig)];
  return nullptr;
}

// 0 when path can be run, else the errno that says why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::eaccess(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s.substr(0, 256)) + "\""; }

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Runs in the forked child: only async-signal-safe calls, no allocation. Reports a failure's errno on
// report_fd (close-on-exec, so a successful exec closes it and the parent reads end of file).
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, std::array<int, 3> src,
                            bool kill_with_parent, bool own_group, pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Move sources that sit on 0-2 out of the way first, so one dup2 cannot overwrite another's source.
  for (int& fd : src) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) fail(errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[static_cast<size_t>(i)] >= 0 && ::dup2(src[static_cast<size_t>(i)], i) < 0) fail(errno);
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    rlim_t max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (int err = CheckExecutable(n)) return ErrnoError("exec: " + Quoted(name), err);
    return n;
  }
  const char* path_env = std::getenv("PATH");
  if (!n.empty() && path_env) {
    std::string_view dirs = path_env;
    for (;;) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += n;
        if (CheckExecutable(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Error("exec: " + Quoted(name) + ": executable file not found in $PATH");
}

void IgnoreSigpipe() { IgnoreSigpipeOnce(); }

std::string ExitStatus::Text() const {
  if (signal != 0) {
    if (const char* name = SignalName(signal)) return std::string("signal: ") + name;
    return "signal " + std::to_string(signal);
  }
  return "exit status " + std::to_string(code);
}

// ---------------------------------------------------------------------------------------------------------
// State shared with cancellation callbacks, which may outlive the Process.

struct Process::State {
  UniqueFd pidfd;
  pid_t pid = 0;
  bool group = false;  // the child leads its own process group
  Mutex mu;            // held across the non-blocking reap, never across a blocking wait
  std::optional<ExitStatus> status GUARDED_BY(mu);
  tw::base::Signal exited;

  Error Send(int sig) {
    {
      MutexLock lk(mu);
      if (status) return Error();
    }
    // A reaped child keeps its pidfd valid: the kernel answers ESRCH, never a recycled process.
    if (PidfdSendSignal(pidfd.get(), sig) != 0) {
      if (errno == ESRCH) return Error();
      return ErrnoError("signal", errno);
    }
    return Error();
  }

  Error SendGroup(int sig) {
    MutexLock lk(mu);
    // Until the leader is reaped its pid, and so the group's id, cannot be given to anyone else.
    if (status || !group) return Error();
    if (::kill(-pid, sig) != 0 && errno != ESRCH) return ErrnoError("signal group", errno);
    return Error();
  }

  static int WaitId(int fd, siginfo_t* info, int flags) {
    int rc;
    do {
      *info = siginfo_t{};
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), info, flags);
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  // Reaps the child if it has exited; never blocks.
  std::optional<ExitStatus> ReapLocked() REQUIRES(mu) {
    siginfo_t info{};
    if (group && WaitId(pidfd.get(), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0) {
      ::kill(-pid, SIGKILL);  // the leader is a zombie: the group id is still ours
    }
    if (WaitId(pidfd.get(), &info, WEXITED | WNOHANG) != 0) return ExitStatus{};  // reaped elsewhere: lost
    if (info.si_pid == 0) return std::nullopt;
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
    }
    return st;
  }

  // Blocking or not; returns the status once known. Whoever gets a status also sees Exited fired.
  std::optional<ExitStatus> Reap(bool block) {
    std::optional<ExitStatus> got;
    for (;;) {
      {
        MutexLock lk(mu);
        if (!status) status = ReapLocked();
        got = status;
      }
      if (got || !block) break;
      // The pidfd turns readable when the child exits; the lock is not held while waiting.
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got) exited.Fire();
    return got;
  }
};

Process::Process(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

Result<std::unique_ptr<Process>> Process::Spawn(const ProcessSpec& cmd) {
  using Stdio = ProcessSpec::Stdio;
  const std::string where = "fork/exec " + cmd.path;
  if (cmd.path.empty()) return Error("fork/exec: no command");
  if (cmd.in == Stdio::kPipe) IgnoreSigpipeOnce();

  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(cmd.path);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (cmd.env) {
    env_store = *cmd.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  UniqueFd devnull;
  if (cmd.in == Stdio::kNull || cmd.out == Stdio::kNull || cmd.err == Stdio::kNull) {
    devnull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return ErrnoError(where + ": open /dev/null", errno);
  }
  // Per stream: the descriptor the child gets (-1: inherit) and, for pipes, the parent's end.
  std::array<int, 3> src{-1, -1, -1};
  std::array<UniqueFd, 3> child_end, parent_end;
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  const int given[3] = {cmd.in_fd, cmd.out_fd, cmd.err_fd};
  for (size_t i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kNull:
        src[i] = devnull.get();
        break;
      case Stdio::kInherit:
        break;
      case Stdio::kFd:
        if (given[i] < 0) return Error(where + ": no descriptor given for standard stream " + std::to_string(i));
        src[i] = given[i];
        break;
      case Stdio::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return ErrnoError(where + ": pipe", errno);
        UniqueFd r(p[0]), w(p[1]);
        child_end[i] = i == 0 ? std::move(r) : std::move(w);
        parent_end[i] = i == 0 ? std::move(w) : std::move(r);
        src[i] = child_end[i].get();
        break;
      }
    }
  }
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return ErrnoError(where + ": pipe", errno);
  UniqueFd report_r(rp[0]), report_w(rp[1]);

  char* const* env = cmd.env ? envp.data() : environ;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError(where, errno);
  if (pid == 0)
    ExecChild(cmd.path.c_str(), argv.data(), env, src, cmd.kill_with_parent, cmd.own_group, parent, report_w.get());

  // Until this parent reaps it, the pid cannot be reused, so opening the pidfd now is race-free.
  UniqueFd pidfd(PidfdOpen(pid));
  int pidfd_err = pidfd.valid() ? 0 : errno;
  report_w.Reset();
  for (auto& fd : child_end) fd.Reset();
  devnull.Reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n > 0 || pidfd_err != 0) {
    if (n <= 0) ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n > 0) return ErrnoError(where, child_err);
    return ErrnoError(where + ": pidfd_open", pidfd_err);
  }

  auto state = std::make_shared<State>();
  state->pidfd = std::move(pidfd);
  state->pid = pid;
  state->group = cmd.own_group;
  std::unique_ptr<Process> proc(new Process(pid, std::move(state)));
  {
    MutexLock lk(proc->mu_);  // not shared yet; taken so that the ends are only ever touched under it
    proc->stdin_ = std::move(parent_end[0]);
    proc->stdout_ = std::move(parent_end[1]);
    proc->stderr_ = std::move(parent_end[2]);
  }
  return proc;
}

Process::~Process() {
  if (!state_->Reap(false)) {
    (void)state_->Send(SIGKILL);  // a child that already ended is reaped all the same
    state_->Reap(true);
  }
  std::thread waiter;
  {
    MutexLock lk(mu_);
    waiter.swap(waiter_);
  }
  if (waiter.joinable()) waiter.join();
}

UniqueFd Process::TakeStdin() {
  MutexLock lk(mu_);
  return std::move(stdin_);
}

UniqueFd Process::TakeStdout() {
  MutexLock lk(mu_);
  return std::move(stdout_);
}

UniqueFd Process::TakeStderr() {
  MutexLock lk(mu_);
  return std::move(stderr_);
}

Error Process::Signal(int sig) { return state_->Send(sig); }

Error Process::Kill() { return state_->Send(SIGKILL); }

Error Process::SignalGroup(int sig) { return state_->SendGroup(sig); }

ExitStatus Process::Wait() { return *state_->Reap(true); }

std::optional<ExitStatus> Process::TryWait() { return state_->Reap(false); }

const tw::base::Signal& Process::Exited() const { return state_->exited; }

void Process::StartWaiter() {
  MutexLock lk(mu_);
  if (waiter_.joinable()) return;
  waiter_ = std::thread([st = state_] { st->Reap(true); });
}

void Process::KillOnCancel(const Ctx& ctx) {
  if (!ctx) return;
  std::weak_ptr<State> weak = state_;
  // Done() is exposed read-only, but registering a callback does not change whether it has fired.
  const_cast<tw::base::Signal&>(ctx->Done()).OnFire([weak] {
    if (auto st = weak.lock()) (void)st->Send(SIGKILL);  // one already ended is reaped by its owner
  });
}

}  // namespace tw::base
