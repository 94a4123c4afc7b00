/*
 * Runs a child program with pipes on its standard input and output and gives tests line-based,
 * time-limited access to it. Start spawns the process and builds a stream and a line reader over
 * its output; WriteLine feeds its input, while ReadLine and ReadJSON take lines in the order they
 * were printed. Closing standard input is the polite way to end the child, and the destructor
 * tries that before it kills. The remaining helpers provide merged environments, temporary
 * directories and UDP port numbers.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/chan.h"
#include "base/net.h"

extern char** environ;

namespace tw::test {

namespace {

std::atomic<bool> killWithStarter{false};

}  // namespace

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    // Names are compared up to the first '=': an extra "PATH=/x" drops the inherited
    // "PATH=/usr/bin" but keeps "PATHEXT=1".
    for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == key;
    if (!replaced) env.push_back(kv);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(Options opts) {
  std::unique_ptr<AgentProcess> a(new AgentProcess());
  base::ProcessSpec cmd;
  cmd.path = opts.binary.empty() ? std::string(TW_BIN_DIR) + "/tidewell-stream-server" : opts.binary;
  cmd.args = opts.args;
  cmd.env = MergedEnv(opts.env);
  cmd.in = base::ProcessSpec::Stdio::kPipe;
  cmd.out = base::ProcessSpec::Stdio::kPipe;
  cmd.kill_with_parent = killWithStarter.load();
  if (opts.captureStderr) {
    // mkstemp fills in the X's, so this must be a writable array. Unlinking at once leaves the
    // file reachable only through descriptors, so no cleanup is needed later.
    char tmpl[] = "/tmp/tw-agent-stderr-XXXXXX";
    a->errFile_.Reset(::mkstemp(tmpl));
    ::unlink(tmpl);
    cmd.err = base::ProcessSpec::Stdio::kFd;
    cmd.err_fd = a->errFile_.get();
  } else {
    cmd.err = base::ProcessSpec::Stdio::kInherit;
  }
  auto p = base::Process::Spawn(cmd);
  if (!p.ok()) return p.error();
  a->proc_ = std::move(*p);
  a->in_ = a->proc_->TakeStdin();
  a->out_ = a->proc_->TakeStdout();
  // The stream borrows the descriptor that out_ goes on owning, and the line reader borrows the
  // stream. Members are destroyed in reverse order of declaration, so each borrower goes before
  // what it uses.
  a->outStream_ = std::make_unique<base::FdStream>(a->out_.get());
  // Room for a clipboard line (up to 1 MiB of text, escaped).
  a->lines_ = std::make_unique<base::LineReader>(*a->outStream_, 4096, size_t{8} << 20);
  return a;
}

void AgentProcess::KillChildrenWithStarter() { killWithStarter = true; }

AgentProcess::~AgentProcess() {
  in_.Reset();
  // proc_ is still null when Start failed to spawn, because the half-built object is destroyed on
  // that path too.
  if (proc_ && !Wait(std::chrono::seconds(5))) {
    (void)proc_->Kill();  // Wait reaps it either way
    proc_->Wait();
  }
}

base::Error AgentProcess::WriteLine(const std::string& line) {
  if (!in_.valid()) return base::Error("stdin closed");
  base::FdStream s(in_.get());
  return s.Write(line + "\n");
}

void AgentProcess::CloseStdin() { in_.Reset(); }

base::Result<std::string> AgentProcess::ReadLine(std::chrono::milliseconds limit) {
  // The line reader blocks; read it on a helper thread bounded by the limit.
  base::Chan<base::Result<std::string>> got(1);
  // The thread uses locals of this function by reference, so both paths below must join it before
  // returning.
  std::thread t([&] { got.TrySend(lines_->ReadLine()); });
  base::Result<std::string> r = base::Error("no output line within the limit");
  auto st = got.Recv(nullptr, &r, base::Clock::now() + limit);
  if (st != base::RecvStatus::kOk) {
    // Interrupt has to come before join: the helper may still be blocked in its read, and join has
    // no time limit.
    outStream_->Interrupt();
    t.join();
    // The interrupted reader is finished; later reads fail, which is what a test wants after a timeout.
    return base::Error("no output line within the limit");
  }
  t.join();
  return r;
}

base::Result<nlohmann::json> AgentProcess::ReadJSON(std::chrono::milliseconds limit) {
  auto line = ReadLine(limit);
  if (!line.ok()) return line.error();
  // The last argument turns parse exceptions off, so bad text gives a discarded value. Valid JSON
  // such as 3 or [1] is refused as well, which lets callers look up keys directly.
  auto v = nlohmann::json::parse(*line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::Error("not a JSON object line: " + *line);
  return v;
}

std::optional<base::ExitStatus> AgentProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = base::Clock::now() + limit;
  for (;;) {
    // The process is checked before the clock, so even a limit of zero gets one look.
    if (auto st = proc_->TryWait()) return st;
    if (base::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void AgentProcess::Signal(int sig) { (void)proc_->Signal(sig); }  // one already ended is reaped by Wait

bool AgentProcess::WaitStderr(const std::string& text, size_t times, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::string err = Stderr();
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa". Each
    // round searches the whole output again, so text written before the call counts too.
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    if (n >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string AgentProcess::Stderr() {
  std::string s;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  // pread keeps its own offset. Seeking would move the file position shared with the child, whose
  // next write could then land over earlier output.
  while ((n = ::pread(errFile_.get(), buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tw-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = path_ + "/" + name;
  // The umask can remove bits from this mode, and an existing file keeps its old one, so fchmod
  // sets it exactly afterwards. With umask 022, 0666 would otherwise become 0644.
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  base::FdStream s(fd.get());
  (void)s.Write(content);
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
  return p;
}

namespace {

// The low end of the kernel's ephemeral port range.
int ephemeralLow() {
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 32768, high = 60999;
  if (f) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Binds a TCP socket (never listening) to 0.0.0.0:port; the fd is the claim, -1 when someone has it.
int claim(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

uint16_t FreeUdpPort() {
  constexpr int kLowest = 10000;
  const int top = ephemeralLow() - 1;
  // With a low end of 32768 the draw is from 10000 to 32767. With 10500 only 499 separates the
  // bounds, so the kernel picks the port instead.
  if (top - kLowest >= 1000) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard lk(mu);
    std::uniform_int_distribution<int> pick(kLowest, top);
    for (int i = 0; i < 200; ++i) {
      const auto port = static_cast<uint16_t>(pick(rng));
      int fd = claim(port);
      if (fd < 0) continue;
      // TCP and UDP ports are numbered separately, so the held TCP socket does not block this bind
      // or the later one by the program under test.
      if (!base::UdpSocket::Bind("0.0.0.0", port).ok()) {
        ::close(fd);
        continue;
      }
      return port;  // fd stays open: the claim lasts as long as the test process
    }
  }
  auto s = base::UdpSocket::Bind("0.0.0.0", 0);
  return s.ok() ? (*s)->LocalPort() : 0;
}

}  // namespace tw::test
