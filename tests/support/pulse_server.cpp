/*
 * Runs a private PulseAudio daemon for a test and plays tones into its null sink. Start finds the
 * programs, lays out a temporary directory, spawns the daemon with its output in a log there, and
 * runs pactl repeatedly until the sink is listed. A failure after the object exists returns an
 * error, and destroying the half-built object cleans up whatever was made. PlayTone runs ffmpeg as
 * a further client with the same environment.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent_process.h"

namespace tw::test {

namespace {

// Bounds the readiness loop in Start. It is compared after a probe, so at least one probe is made.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// Must be called while the directory exists. In Start the error text is built before the local
// server object is destroyed, and its destructor deletes the log.
std::string LogTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 800 ? s.substr(s.size() - 800) : s;
}

}  // namespace

// Shared by the daemon, the pactl probe and ffmpeg, so that all three agree on the socket and keep
// their files under dir_.
std::vector<std::string> PulseServer::ServerEnv() const {
  return {"PULSE_SERVER=" + server(), "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
          "PULSE_RUNTIME_PATH=" + dir_ + "/runtime", "PULSE_STATE_PATH=" + dir_ + "/state"};
}

base::Result<std::unique_ptr<PulseServer>> PulseServer::Start() {
  auto bin = base::LookPath("pulseaudio");
  if (!bin.ok()) return base::Error::Wrap("pulseaudio is not installed (scripts/install-deps)", bin.error());
  auto pactl = base::LookPath("pactl");
  if (!pactl.ok()) return base::Error::Wrap("pactl is not installed (scripts/install-deps)", pactl.error());

  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<PulseServer> s(new PulseServer());
  char tmpl[] = "/tmp/tw-pa-XXXXXX";  // short: the socket's path must fit in sun_path
  if (!::mkdtemp(tmpl)) return base::ErrnoError("mkdtemp", errno);
  // From here on the destructor removes the directory, whichever return below is taken.
  s->dir_ = tmpl;
  for (const char* sub : {"/runtime", "/state"}) {
    const std::string d = s->dir_ + sub;
    if (::mkdir(d.c_str(), 0700) != 0) return base::ErrnoError("mkdir " + d, errno);
  }
  const std::string log = s->dir_ + "/server.log";
  // One descriptor serves as both stdout and stderr of the daemon, so the log holds the two in the
  // order written.
  base::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!logFd.valid()) return base::ErrnoError("open " + log, errno);

  base::ProcessSpec ps;
  ps.path = *bin;
  // -n: no default.pa, only the two modules below; anonymous auth, since the socket lives in a 0700 directory
  // of this test's own. Without a pid file and with --system=no it never meets another user's server.
  ps.args = {"--daemonize=no",
             "--exit-idle-time=-1",
             "-n",
             "--use-pid-file=no",
             "--system=no",
             "--disable-shm=yes",
             "--log-target=stderr",
             "-L",
             "module-native-protocol-unix socket=" + s->dir_ + "/native auth-anonymous=1",
             "-L",
             std::string("module-null-sink sink_name=") + kSink + " rate=48000"};
  ps.env = MergedEnv(s->ServerEnv());
  ps.out = base::ProcessSpec::Stdio::kFd;
  ps.out_fd = logFd.get();
  ps.err = base::ProcessSpec::Stdio::kFd;
  ps.err_fd = logFd.get();
  ps.kill_with_parent = true;
  auto proc = base::Process::Spawn(ps);
  if (!proc.ok()) return proc.error();
  s->proc_ = std::move(*proc);

  // Ready once a client sees the sink (the socket alone may accept before the modules are all in place).
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    // Looked at before each probe, so a daemon that dies at startup is reported at once with its
    // log instead of after the full timeout.
    if (auto st = s->proc_->TryWait()) return base::Error("pulseaudio exited (" + st->Text() + "): " + LogTail(log));
    // A new file for each attempt keeps an earlier probe's output out of this one. It is unlinked
    // at once, so it vanishes when its descriptors close.
    char out[] = "/tmp/tw-pa-probe-XXXXXX";
    base::UniqueFd probe(::mkstemp(out));
    ::unlink(out);
    base::ProcessSpec q;
    q.path = *pactl;
    q.args = {"list", "short", "sinks"};
    q.env = ps.env;
    q.out = base::ProcessSpec::Stdio::kFd;
    q.out_fd = probe.get();
    auto p = base::Process::Spawn(q);
    // Waiting for pactl to finish first means its whole output is in the file before it is read.
    if (p.ok() && (*p)->Wait().Success()) {
      std::string got(4096, '\0');
      // pread starts at offset 0 regardless of where pactl's writes left the file position.
      const ssize_t n = ::pread(probe.get(), got.data(), got.size(), 0);
      // n is -1 on a read error, so it is tested before the cast to an unsigned size.
      if (n > 0 && got.substr(0, static_cast<size_t>(n)).find(kSink) != std::string::npos) return s;
    }
    if (std::chrono::steady_clock::now() > until) return base::Error("pulseaudio did not answer: " + LogTail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// proc_ is null when Start failed before the spawn, and dir_ is empty when mkdtemp failed; each
// part is cleaned up just if it was made.
PulseServer::~PulseServer() {
  if (proc_) {
    // pulseaudio ends promptly on SIGTERM; past the deadline ~Process kills it.
    (void)proc_->Signal(SIGTERM);  // an error means it has ended already
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!proc_->TryWait() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process goes before the directory, so the daemon is not still writing files there during
    // the removal.
    proc_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Each call starts another ffmpeg, owned by the caller. The sine source has no duration and so
// does not end by itself, and -re feeds it at playing speed instead of as fast as possible. The
// last argument becomes the stream's name in PulseAudio.
base::Result<std::unique_ptr<base::Process>> PulseServer::PlayTone(int hz) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg.ok()) return ffmpeg.error();
  base::ProcessSpec ps;
  ps.path = *ffmpeg;
  ps.args = {"-hide_banner", "-nostdin", "-loglevel",
             "error",        "-re",      "-f",
             "lavfi",        "-i",       "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000",
             "-ac",          "2",        "-f",
             "pulse",        "-device",  kSink,
             "tw-test-tone"};
  ps.env = MergedEnv(ServerEnv());
  // ffmpeg's errors show up in the test's own output, since a failure after the spawn is not part
  // of the returned result.
  ps.err = base::ProcessSpec::Stdio::kInherit;
  ps.kill_with_parent = true;
  return base::Process::Spawn(ps);
}

}  // namespace tw::test
