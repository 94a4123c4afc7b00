/*
 * Runs real children to test how commands are found, spawned, connected, signalled and reaped.
 * Most tests fill a ProcessSpec, start it through Start, take the pipe ends they asked for, read
 * to end of file and only then call Wait. Some change state that belongs to the whole test process
 * or thread, such as PATH, the working directory, descriptor 0 or the signal mask, and put it back
 * before going on. Sleepers run for 30 s while the waits on them are limited to 5 s, so a missed
 * kill shows as a failure.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tw::base {
namespace {

using namespace std::chrono_literals;
using Stdio = ProcessSpec::Stdio;

ProcessSpec Shell(std::string script) {
  ProcessSpec cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

// Returns null after recording a failure, so callers check the pointer. EXPECT is used because the
// fatal ASSERT macros work only in functions returning void.
std::unique_ptr<Process> Start(const ProcessSpec& cmd) {
  auto p = Process::Spawn(cmd);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

// End of file arrives only when every copy of the write end is closed, in this process as well as
// in the child and its descendants. An error other than EINTR also ends the loop and returns what
// was read so far.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs a shell script with its standard output on a pipe; returns the output and the exit status.
std::pair<std::string, ExitStatus> RunCapturing(ProcessSpec cmd) {
  cmd.out = Stdio::kPipe;
  auto p = Start(cmd);
  if (!p) return {};
  UniqueFd out = p->TakeStdout();
  // Reading comes before Wait: a child with more output than the pipe holds would block in its
  // write and never exit.
  std::string text = ReadToEnd(out.get());
  return {text, p->Wait()};
}

// True while pid names a process (running or a zombie) of ours.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// ---------------------------------------------------------------------------------------------------------

TEST(LookPathTest, ResolvesLikeAShell) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(::access(sh->c_str(), X_OK), 0);

  // A name containing a slash comes back as given, without a search through PATH.
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  struct Case {
    const char* name;
    const char* text;
  } failures[] = {
      {"no-such-cmd-xyz", "exec: \"no-such-cmd-xyz\": executable file not found in $PATH"},
      {"", "executable file not found"},
      {"/no/such/file", "No such file or directory"},
      {"/etc/passwd", "Permission denied"},  // not executable
      {"/bin", "Is a directory"},
  };
  for (const auto& c : failures) {
    auto r = LookPath(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

TEST(LookPathTest, SkipsRelativePathEntries) {
  char dir_template[] = "/tmp/lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string tool = dir + "/tw-tool";
  int fd = ::open(tool.c_str(), O_CREAT | O_WRONLY, 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);

  ::setenv("PATH", ("::.:" + dir).c_str(), 1);
  // PATH splits into two empty entries, "." and dir. The first three all mean the current
  // directory, which holds tw-tool, yet the result must be the absolute path from the last entry.
  auto found = LookPath("tw-tool");
  ::setenv("PATH", "::.", 1);
  // The tool is still in the current directory, but no absolute entry is left to find it through.
  auto relative_only = LookPath("tw-tool");

  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::unlink(tool.c_str());
  ::rmdir(dir.c_str());
  // Checked only now because a failed ASSERT returns at once and would leave PATH and the working
  // directory changed for later tests.
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, tool);
  EXPECT_FALSE(relative_only.ok());
}

TEST(ExitStatusTest, TextsOfExitsAndSignals) {
  struct Case {
    const char* script;
    std::string text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status 0", true},
      {"exit 1", "exit status 1", false},
      {"exit 255", "exit status 255", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
      {"kill -INT $$", "signal: interrupt", false},
      {"kill -SEGV $$", "signal: segmentation fault", false},
  };
  for (const auto& c : cases) {
    // In the kill rows $$ is the shell's own pid, so the child ends by a signal instead of an exit
    // code.
    auto p = Start(Shell(c.script));
    ASSERT_TRUE(p);
    ExitStatus st = p->Wait();
    EXPECT_EQ(st.Text(), c.text) << c.script;
    EXPECT_EQ(st.Success(), c.success) << c.script;
  }
  // A signal without a name falls back to its number, and the text then has no colon.
  EXPECT_EQ((ExitStatus{-1, 64}).Text(), "signal 64");
}

TEST(ProcessTest, SpawnReportsExecFailures) {
  char path[] = "/tmp/noexec-XXXXXX";
  // mkstemp creates the file with mode 0600, so it exists but has no execute bit.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {"/no/such/program", "fork/exec /no/such/program: No such file or directory"},
      {path, "Permission denied"},
      {"/tmp", "Permission denied"},
  };
  for (const auto& c : cases) {
    ProcessSpec cmd;
    cmd.path = c.path;
    // The program fails to start in the child, yet the error comes back from Spawn itself, so no
    // caller has to Wait to learn of it.
    auto p = Process::Spawn(cmd);
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_NE(p.error().message().find(c.text), std::string::npos) << p.error().message();
  }
  ::unlink(path);
  // With no children at all waitpid gives -1; a zombie would give its pid and a running child 0. A
  // child left by an earlier test would fail this too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the failed children were reaped
}

TEST(ProcessTest, PipesCarryDataBothWays) {
  ProcessSpec cmd;
  cmd.path = "/bin/cat";
  cmd.in = Stdio::kPipe;
  cmd.out = Stdio::kPipe;
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  ASSERT_TRUE(in.valid() && out.valid());
  EXPECT_FALSE(p->TakeStdin().valid());  // taken once
  std::string data(200000, 'q');         // more than a pipe holds: cat must run concurrently
  // Writing needs its own thread: once cat's output pipe is full it stops reading, and a single
  // thread still writing would wait for ever.
  std::jthread writer([&] {
    FdStream w(in.get());
    EXPECT_FALSE(w.Write(data));
    // Closing the write end is what gives cat its end of file; without it the read below would
    // never finish.
    in.Reset();
  });
  EXPECT_EQ(ReadToEnd(out.get()), data);
  EXPECT_TRUE(p->Wait().Success());
}

TEST(ProcessTest, StandardStreamChoices) {
  // kNull: cat reads end of file at once and writes nothing.
  {
    ProcessSpec cmd;
    cmd.path = "/bin/cat";
    auto [text, st] = RunCapturing(cmd);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(st.Success()) << st.Text();
  }
  // kFd on all three, with the given descriptors sitting on each other's numbers in the child.
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd r(p[0]), w(p[1]);
    auto cmd = Shell("echo out; echo err >&2");
    cmd.out = Stdio::kFd;
    cmd.out_fd = w.get();
    cmd.err = Stdio::kFd;
    cmd.err_fd = w.get();
    auto proc = Start(cmd);
    ASSERT_TRUE(proc);
    // This process's copy of the write end must go, or ReadToEnd would wait on after the shell has
    // exited.
    w.Reset();
    EXPECT_EQ(ReadToEnd(r.get()), "out\nerr\n");
    EXPECT_TRUE(proc->Wait().Success());
  }
  // A given descriptor that is itself 0 must not be overwritten by the null device set up for stdin.
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd r(p[0]), saved_stdin(::dup(0));
    // Descriptor 0 becomes the pipe's write end, so the child needs the old 0 as its output while
    // a new 0 is set up as its input.
    ASSERT_EQ(::dup2(p[1], 0), 0);
    ::close(p[1]);
    auto cmd = Shell("echo via-zero");
    cmd.out = Stdio::kFd;
    cmd.out_fd = 0;
    // Spawn is called directly so that stdin is restored before any check on the result can leave
    // the test.
    auto proc = Process::Spawn(cmd);
    ::dup2(saved_stdin.get(), 0);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    // End of file can come because restoring descriptor 0 closed the last write end held here.
    EXPECT_EQ(ReadToEnd(r.get()), "via-zero\n");
    EXPECT_TRUE((*proc)->Wait().Success());
  }
  // Standard error on its own pipe; a separate environment replaces the inherited one.
  {
    // The shell prints "nohome" when HOME is unset or empty, which shows that the parent's
    // variables did not get through.
    auto cmd = Shell("echo \"$TW_X-${HOME:-nohome}\" >&2");
    cmd.err = Stdio::kPipe;
    cmd.env = std::vector<std::string>{"TW_X=set"};
    auto proc = Start(cmd);
    ASSERT_TRUE(proc);
    UniqueFd err = proc->TakeStderr();
    EXPECT_EQ(ReadToEnd(err.get()), "set-nohome\n");
    // A stream that was not set to kPipe has no descriptor to take.
    EXPECT_FALSE(proc->TakeStdout().valid());
    proc->Wait();
  }
}

TEST(ProcessTest, ChildGetsNoOtherDescriptors) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // dup2 never copies the close-on-exec flag, so 77 would stay open across exec unless the spawn
  // code closes it.
  ASSERT_EQ(::dup2(leak, 77), 77);
  ::close(leak);
  ProcessSpec cmd;
  cmd.path = "/bin/ls";
  cmd.args = {"/proc/self/fd"};
  // RunCapturing adds a pipe for stdout, so the parent's ends of three pipes would also show in
  // the listing if they leaked.
  cmd.in = Stdio::kPipe;
  cmd.err = Stdio::kPipe;
  auto [text, st] = RunCapturing(cmd);
  ::close(77);
  EXPECT_TRUE(st.Success()) << st.Text();
  // ls itself holds one descriptor for the directory it lists (3).
  EXPECT_EQ(text, "0\n1\n2\n3\n");
}

TEST(ProcessTest, WaitIsSharedAndExitedFires) {
  auto p = Start(Shell("sleep 0.1; exit 7"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->TryWait().has_value());
  EXPECT_FALSE(p->Exited().Fired());
  // Sized before the threads start, so the element each one writes through its reference never
  // moves.
  std::vector<ExitStatus> got(4);
  {
    std::vector<std::jthread> waiters;
    for (auto& g : got) waiters.emplace_back([&] { g = p->Wait(); });
    while (!p->TryWait()) std::this_thread::sleep_for(5ms);  // TryWait racing the blocked waiters
  }
  for (const auto& g : got) EXPECT_EQ(g.Text(), "exit status 7");
  EXPECT_TRUE(p->Exited().Fired());
  EXPECT_EQ(p->TryWait()->code, 7);
  // Once reaped, the pid may be given to an unrelated process, so nothing may be sent to it.
  EXPECT_FALSE(p->Kill());  // no-op once reaped
  EXPECT_FALSE(p->Signal(SIGTERM));
}

TEST(ProcessTest, StartWaiterFiresExitedWithoutWait) {
  auto p = Start(Shell("exit 3"));
  ASSERT_TRUE(p);
  p->StartWaiter();
  // A second call must do no harm.
  p->StartWaiter();
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->TryWait()->code, 3);
}

TEST(ProcessTest, SignalsReachAChildDespiteTheParentsMask) {
  // Blocked signals are inherited across exec; the child must start with an empty mask.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked only around the spawn and restored before the first assertion. Had the child inherited
  // the mask, the SIGTERM below would stay pending and the wait would time out.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  ProcessSpec cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  auto p = Start(cmd);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  p->StartWaiter();
  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->Wait().Text(), "signal: terminated");
}

TEST(ProcessTest, KillOnCancel) {
  ProcessSpec cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  auto ctx = WithCancel(Context::Background());
  p->KillOnCancel(ctx);
  p->StartWaiter();
  // Registering alone must not kill: the sleeper is still running after 50 ms.
  EXPECT_FALSE(p->Exited().WaitFor(50ms));
  ctx->Cancel();
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->Wait().Text(), "signal: killed");

  // A context that has already ended kills at registration; one that ends after the Process is gone is
  // harmless.
  auto q = Start(cmd);
  q->KillOnCancel(ctx);
  EXPECT_EQ(q->Wait().Text(), "signal: killed");
  auto later = WithCancel(Context::Background());
  auto r = Start(cmd);
  r->KillOnCancel(later);
  r.reset();
  later->Cancel();
}

TEST(ProcessTest, DestructorLeavesNoChild) {
  ProcessSpec cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  // Covers destruction both with and without a waiter started.
  for (bool waiter : {false, true}) {
    auto p = Start(cmd);
    ASSERT_TRUE(p);
    pid_t pid = p->pid();
    if (waiter) p->StartWaiter();
    EXPECT_TRUE(Alive(pid));
    auto start = Clock::now();
    p.reset();
    // The sleeper would run for 30 s, so returning within 2 s means the destructor ended it early.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(Alive(pid)) << "waiter " << waiter;
    // ECHILD shows that the child was reaped and not merely killed, since a zombie would still be
    // returned here.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessTest, WritingToAnExitedChildFailsInsteadOfKillingUs) {
  ProcessSpec cmd;
  cmd.path = "/bin/true";
  cmd.in = Stdio::kPipe;
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin();
  // Waiting first makes sure the child's read end is closed; before that the write could succeed
  // into the pipe's buffer.
  EXPECT_TRUE(p->Wait().Success());
  FdStream w(in.get());
  // A write to a pipe without readers raises SIGPIPE, whose default action ends the process, so
  // getting an error back is the point.
  Error e = w.Write("too late");
  EXPECT_NE(e.message().find("Broken pipe"), std::string::npos) << e.message();
}

// Reads one byte at a time so that nothing after the newline is consumed; end of file or an error
// also ends the line.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool Running(pid_t pid) {
  // Dead and not yet reaped by init counts as gone.
  std::string stat;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  stat = ReadToEnd(fd);
  ::close(fd);
  // The state letter follows the command name in parentheses, which may itself contain ")", hence
  // the search from the end. In "42 (a) b) S" the last ")" is at index 8 and the state at 10.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ProcessTest, OwnGroupIsKilledWhenTheLeaderExits) {
  // The leader starts a long sleeper in its group and exits at once; the sleeper must not outlive it.
  ProcessSpec cmd = Shell("sleep 30 & echo $!; exit 3");
  cmd.out = Stdio::kPipe;
  cmd.own_group = true;
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  // Even if the leader has already exited, it stays a zombie until Wait, so its pid can still be
  // looked up.
  EXPECT_EQ(::getpgid(p->pid()), p->pid()) << "the child leads a group of its own";
  UniqueFd out = p->TakeStdout();
  const pid_t sleeper = std::stoi(ReadLine(out.get()));  // not to the end: the sleeper holds the pipe too
  EXPECT_EQ(p->Wait().code, 3);
  // The kill takes effect asynchronously, so this polls for about a second at most, 100 times 10
  // ms.
  for (int i = 0; i < 100 && Running(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(sleeper));

  // SignalGroup reaches the whole group while the leader runs, and is a no-op once it is reaped.
  ProcessSpec two = Shell("sleep 30 & echo $!; wait");
  two.out = Stdio::kPipe;
  two.own_group = true;
  auto q = Start(two);
  ASSERT_TRUE(q);
  UniqueFd qout = q->TakeStdout();
  // Having the pid also proves that the sleeper was started before the group is signalled.
  const pid_t child = std::stoi(ReadLine(qout.get()));
  EXPECT_FALSE(q->SignalGroup(SIGTERM));
  EXPECT_EQ(q->Wait().signal, SIGTERM);
  for (int i = 0; i < 100 && Running(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(child));
  EXPECT_FALSE(q->SignalGroup(SIGTERM));
}

TEST(ProcessTest, KillWithParentDiesWithTheSpawningThread) {
  ProcessSpec cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"30"};
  cmd.kill_with_parent = true;
  std::unique_ptr<Process> p;
  // Linux ties the parent-death signal to the thread that created the child, not to the whole
  // process, so the end of this thread kills the sleeper. Callers setting kill_with_parent must
  // spawn from a thread that lives as long as the child should.
  std::thread([&] { p = Start(cmd); }).join();
  ASSERT_TRUE(p);
  p->StartWaiter();
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->Wait().Text(), "signal: killed");
}

}  // namespace
}  // namespace tw::base
