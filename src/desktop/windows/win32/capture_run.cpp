#include "desktop/windows/win32/capture_run.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace tw::desktop {

using base::Error;

namespace {

// One argument of a command line as CommandLineToArgvW reads it back.
std::u16string quote(const std::u16string& arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') slashes = slashes * 2 + 1;
    out.append(slashes, u'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

Error lastError(const char* what) { return Error(std::string(what) + ": error " + std::to_string(::GetLastError())); }

}  // namespace

base::Result<std::string> ownExecutableWindows() {
  std::u16string buf(32768, u'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, reinterpret_cast<LPWSTR>(buf.data()), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return lastError("GetModuleFileNameW");
  buf.resize(n);
  auto path = base::FromUTF16(buf);
  if (!path) return Error("executable path is not valid UTF-16");
  return *path;
}

base::Result<std::unique_ptr<WindowCaptureRun>> WindowCaptureRun::Start(const base::Ctx& ctx, const Spec& how,
                                                                        base::UniqueFd* encoderInput) {
  auto exe = base::ToUTF16(how.exe);
  if (!exe) return Error("invalid executable path");
  std::u16string cmd = quote(*exe);
  for (const std::string& a : FormatWorkerArgs(how.args)) {
    auto w = base::ToUTF16(a);
    if (!w) return Error(kErrWorkerArgs);
    cmd += u" " + quote(*w);
  }

  std::unique_ptr<WindowCaptureRun> run(new WindowCaptureRun());
  run->ctx_ = base::WithCancel(ctx);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 20)) return lastError("CreatePipe");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  run->workerRead_ = readEnd;
  // The worker's standard error is discarded; its input is nothing.
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

  auto job = CaptureJob::Create();
  if (!job.ok()) {
    ::CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    return job.error();
  }
  run->job_ = std::move(*job);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can escape the job.
  const BOOL started = ::CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(cmd.data()), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return Error("start capture worker: error " + std::to_string(startError));
  run->process_ = pi.hProcess;
  run->pid_ = pi.dwProcessId;
  if (!run->job_.Assign(pi.dwProcessId)) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    run->done_.Fire();  // nothing else runs
    return Error(kErrAttachJob);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  int fds[2];
  if (::_pipe(fds, 1 << 20, _O_BINARY | _O_NOINHERIT) != 0) {
    run->Cancel();
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    run->done_.Fire();
    return Error("encoder input pipe: cannot create");
  }
  *encoderInput = base::UniqueFd(fds[0]);
  run->origin_ = base::Clock::now();
  WindowCaptureRun* r = run.get();
  r->exit_ = std::thread([r] {
    ::WaitForSingleObject(static_cast<HANDLE>(r->process_), INFINITE);
    r->ctx_->Cancel();
    r->job_.Close();  // kills anything the worker left in the job
  });
  r->pump_ = std::thread([r, out = fds[1]] { r->pump(out); });
  r->watchdog_ = std::thread([r, dead = how.dead] { r->watchdog(dead); });
  return run;
}

void WindowCaptureRun::pump(int out_fd) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(static_cast<HANDLE>(workerRead_), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) ||
        got == 0) {
      break;  // the worker ended (or was stopped)
    }
    last_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - origin_).count());
    size_t off = 0;
    while (off < got) {
      int n = ::_write(out_fd, buf.data() + off, static_cast<unsigned>(got - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off < got) {
      Cancel();  // the encoder closed its input
      break;
    }
  }
  ::_close(out_fd);  // the encoder sees the end of its input
}

void WindowCaptureRun::watchdog(const std::atomic<bool>* dead) {
  while (!ctx_->WaitUntil(base::Clock::now() + kWatchdogPeriod)) {
    const auto since = base::Clock::now() - origin_ - std::chrono::nanoseconds(last_.load());
    if ((dead && dead->load()) || since > kNoFrameLimit) break;
  }
  Cancel();
}

void WindowCaptureRun::Cancel() {
  ctx_->Cancel();
  if (process_) ::TerminateProcess(static_cast<HANDLE>(process_), 1);
}

void WindowCaptureRun::Wait() {
  std::call_once(waited_, [this] {
    if (exit_.joinable()) exit_.join();
    if (pump_.joinable()) pump_.join();
    if (watchdog_.joinable()) watchdog_.join();
    done_.Fire();
  });
}

WindowCaptureRun::~WindowCaptureRun() {
  Cancel();
  Wait();
  if (workerRead_) ::CloseHandle(static_cast<HANDLE>(workerRead_));
  if (process_) ::CloseHandle(static_cast<HANDLE>(process_));
}

}  // namespace tw::desktop
