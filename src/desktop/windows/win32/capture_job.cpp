#include "desktop/windows/win32/capture_job.h"

#include <windows.h>

#include "base/windows/proc.h"

namespace tw::desktop {
namespace {

using base::win32::Proc;
using CreateJobObjectWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
using SetInformationJobObjectFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
using AssignProcessToJobObjectFn = BOOL(WINAPI*)(HANDLE, HANDLE);
using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);

constexpr DWORD kTerminateAndQuota = PROCESS_TERMINATE | PROCESS_SET_QUOTA;  // 0x0101
static_assert(kTerminateAndQuota == 0x0101);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

}  // namespace

base::Result<CaptureJob> CaptureJob::Create() {
  auto create = Proc<CreateJobObjectWFn>(L"kernel32.dll", "CreateJobObjectW");
  auto set = Proc<SetInformationJobObjectFn>(L"kernel32.dll", "SetInformationJobObject");
  HANDLE job = create ? create(nullptr, nullptr) : nullptr;
  if (!job) return base::Error(kErrCreateJob);
  CaptureJob j;
  j.handle_ = job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!set || !set(job, JobObjectExtendedLimitInformation, &info, sizeof info)) return base::Error(kErrContainJob);
  return j;
}

CaptureJob& CaptureJob::operator=(CaptureJob&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool CaptureJob::Assign(uint32_t pid) {
  if (!handle_) return false;
  auto open = Proc<OpenProcessFn>(L"kernel32.dll", "OpenProcess");
  auto assign = Proc<AssignProcessToJobObjectFn>(L"kernel32.dll", "AssignProcessToJobObject");
  if (!open || !assign) return false;
  HANDLE process = open(kTerminateAndQuota, FALSE, pid);
  if (!process) return false;
  const bool ok = assign(handle_, process) != FALSE;
  ::CloseHandle(process);
  return ok;
}

void CaptureJob::Close() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace tw::desktop
